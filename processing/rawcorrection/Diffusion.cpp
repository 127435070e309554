/*
 * Computes the diffusion correction of a raw line in scalar fixed-point arithmetic.
 * CorrectDiffusionLine handles column 0, then odd and even columns in pairs, then the last column;
 * ScalarColumnsFrom covers a line from a given column to its end. Both carry the running weights
 * in Accumulators, take the centre weight from a CurveCursor when there is a curve, and leave the
 * sum to DiffusePixel. The left neighbour is read after its output has been written, so output
 * must not be the current line's own array.
 */
#include "processing/rawcorrection/Diffusion.h"

#include "processing/rawcorrection/DiffusionPrivate.h"

#include <algorithm>

namespace diffusion {

void CurveCursor::Start()
{
    g = 0;
    // g stays on an even index and moves by 2, as the two series are interleaved. Knots on column
    // 0 are passed over so that the first segment ends to the right of it. The odd knot g + 1 is
    // read too, so knots are expected in pairs.
    while (g + 2 < count && Column(g) == 0)
        g += 2;
    Recompute();
}

void CurveCursor::Advance(int32_t x)
{
    if (x < Column(g))
        return;
    // The cursor moves forward only, so x must not decrease between calls. The even series' column
    // decides for both series: with even knots at 100 and 200, x = 99 keeps the segment ending at
    // 100 and x = 100 moves to the one ending at 200. Past the last knot the final segment is
    // extended.
    while (g + 2 < count && Column(g) <= x)
        g += 2;
    Recompute();
}

void CurveCursor::Recompute()
{
    even = Segment(g - 2, g);
    odd = Segment(g - 1, g + 1);
}

sCurveSegment CurveCursor::Segment(int32_t from, int32_t to) const
{
    sCurveSegment segment;
    segment.c0 = Column(from);
    segment.g0 = Value(from);
    segment.c1 = Column(to);
    segment.g1 = Value(to);
    // Two knots of a series on one column would divide by zero: such a segment is flat.
    if (segment.c1 != segment.c0 && segment.g1 != segment.g0)
        segment.slope = (int64_t(segment.g1 - segment.g0) * 65536) / (segment.c1 - segment.c0);
    return segment;
}

int32_t sCurveSegment::At(int32_t x) const
{
    // The shift rounds down while the division in Direct rounds toward zero, so the two can differ
    // by one. From 100 at column 0 to 97 at column 8 the slope is -24576; at column 4 this gives
    // 98 and Direct gives 99.
    return int32_t(g0 + ((int64_t(x - c0) * slope) >> 16));
}

int32_t sCurveSegment::Direct(int32_t x) const
{
    if (c1 == c0)
        return g0;
    return int32_t(g0 + (int64_t(x - c0) * (g1 - g0)) / (c1 - c0));
}

uint16_t DiffusePixel(const sLines& l, int32_t x, int32_t wU, int32_t wD, int32_t wH, int32_t wC, int32_t k,
                      bool excess)
{
    const int64_t a = l.above[x], c = l.line[x], d = l.below[x], b = l.b;
    int64_t up = wU, down = wD;
    if (excess) {
        const int64_t unity = int64_t(1) << l.s;
        // Scales the weight by 1 plus the neighbour's excess times k / 65536. With s = 8, k =
        // 16384 and a neighbour 100 brighter, the factor is (256 + 25) / 256, and a weight of -16
        // becomes -18. A darker neighbour leaves the weight as it is.
        up = (up * (unity + ((std::max<int64_t>(a - c, 0) * k) >> 16))) >> l.s;
        down = (down * (unity + ((std::max<int64_t>(d - c, 0) * k) >> 16))) >> l.s;
    }
    // With s = 8, b = 100, centre weight 256 on a sample of 300 and up weight -16 on 180, the sum
    // is 51200 - 1280 = 49920, or 195 after the shift, and the result is 295 when the other
    // weights are 0. A neighbour missing at a line end adds nothing, as if it were at the black
    // offset.
    int64_t sum = int64_t(wC) * (c - b) + up * (a - b) + down * (d - b);
    if (x > 0)
        sum += int64_t(wH) * (int64_t(l.line[x - 1]) - b);
    if (x < l.width - 1)
        sum += int64_t(wH) * (int64_t(l.line[x + 1]) - b);
    return uint16_t(std::clamp<int64_t>(b + (sum >> l.s), 0, 65535));
}

// Weights are held with 16 fraction bits, so a step of 16384 adds one whole unit after four pairs.
// The cast through int32_t extends the sign, and unsigned addition then lets negative steps
// subtract without signed overflow.
Accumulators::Accumulators(const sDiffusionWeights& w)
    : evenUp(uint32_t(int32_t(w.evenUp)) << 16), evenDown(uint32_t(int32_t(w.evenDown)) << 16),
      evenHorizontal(uint32_t(int32_t(w.evenHorizontal)) << 16), oddUp(uint32_t(int32_t(w.oddUp)) << 16),
      oddDown(uint32_t(int32_t(w.oddDown)) << 16), oddHorizontal(uint32_t(int32_t(w.oddHorizontal)) << 16),
      evenVertical(uint32_t(int32_t(w.evenVerticalStep))), oddVertical(uint32_t(int32_t(w.oddVerticalStep))),
      evenHorizontalStep(uint32_t(int32_t(w.evenHorizontalStep))),
      oddHorizontalStep(uint32_t(int32_t(w.oddHorizontalStep)))
{
}

void Accumulators::StepEven(int32_t steps)
{
    evenUp += evenVertical * uint32_t(steps);
    evenDown += evenVertical * uint32_t(steps);
    evenHorizontal += evenHorizontalStep * uint32_t(steps);
}

void Accumulators::StepOdd(int32_t steps)
{
    oddUp += oddVertical * uint32_t(steps);
    oddDown += oddVertical * uint32_t(steps);
    oddHorizontal += oddHorizontalStep * uint32_t(steps);
}

void ScalarColumnsFrom(uint16_t* output, const sLines& l, const sDiffusionWeights& w, const sDiffusionCurve* curve,
                       CurveCursor* cursor, int32_t first)
{
    const bool excess = w.oddExcess != 0;
    Accumulators acc(w);
    acc.StepEven((first - 1) >> 1);
    acc.StepOdd((first - 1) >> 1);
    for (int32_t x = first; x < l.width; ++x) {
        const bool odd = (x & 1) != 0;
        int32_t centre = odd ? w.oddCentre : w.evenCentre;
        if (curve != nullptr) {
            // The cursor is advanced but not started here, so with a curve the caller must pass
            // one that is already started.
            cursor->Advance(x);
            centre = odd ? cursor->odd.Direct(x) : cursor->even.Direct(x);
        }
        if (odd) {
            output[x] = DiffusePixel(l, x, Weight(acc.oddUp), Weight(acc.oddDown), Weight(acc.oddHorizontal), centre,
                                     w.oddExcess, excess);
            acc.StepOdd(1);
        } else {
            output[x] = DiffusePixel(l, x, Weight(acc.evenUp), Weight(acc.evenDown), Weight(acc.evenHorizontal),
                                     centre, w.evenExcess, excess);
            acc.StepEven(1);
        }
    }
}

}  // namespace diffusion

using namespace diffusion;

void CorrectDiffusionLine(uint16_t* output, const uint16_t* above, const uint16_t* line, const uint16_t* below,
                          int32_t width, const sDiffusionWeights& w, int32_t s, const sDiffusionCurve* curve, int32_t b)
{
    if (width <= 0)
        return;
    // Fewer than two knots cannot supply both series, so the constant centre weights are used.
    if (curve != nullptr && (curve->knots == nullptr || curve->count < 2))
        curve = nullptr;
    const sLines l{above, line, below, width, s, b};
    const bool excess = w.oddExcess != 0;
    CurveCursor cursor;
    if (curve != nullptr) {
        cursor = CurveCursor(*curve);
        cursor.Start();
    }
    Accumulators acc(w);

    const int32_t centre0 = curve != nullptr ? cursor.even.At(0) : w.evenCentre;
    output[0] = DiffusePixel(l, 0, Weight(acc.evenUp), Weight(acc.evenDown), Weight(acc.evenHorizontal), centre0,
                             w.evenExcess, excess);
    acc.StepEven(1);

    // Width 8 takes the pairs 1-2, 3-4 and 5-6 and leaves column 7 for the code below; width 7
    // takes the same pairs and has then written its last column.
    for (int32_t x = 1; x < width - 1; x += 2) {
        int32_t oddCentre = w.oddCentre, evenCentre = w.evenCentre;
        if (curve != nullptr) {
            // One advance serves the pair: with an even knot on column 4, column 4 is still read
            // from the segment ending there, and the switch comes at column 5.
            cursor.Advance(x);
            oddCentre = cursor.odd.At(x);
            evenCentre = cursor.even.At(x + 1);
        }
        output[x] = DiffusePixel(l, x, Weight(acc.oddUp), Weight(acc.oddDown), Weight(acc.oddHorizontal), oddCentre,
                                 w.oddExcess, excess);
        output[x + 1] = DiffusePixel(l, x + 1, Weight(acc.evenUp), Weight(acc.evenDown), Weight(acc.evenHorizontal),
                                     evenCentre, w.evenExcess, excess);
        acc.StepOdd(1);
        acc.StepEven(1);
    }

    const int32_t x = width - 1;
    // An even width ends on an odd column, which the pairs did not reach. For an odd width in the
    // excess form the value already written stands.
    if (width % 2 == 0) {
        int32_t centre = w.oddCentre;
        if (curve != nullptr) {
            cursor.Advance(x);
            centre = cursor.odd.Direct(x);
        }
        output[x] = DiffusePixel(l, x, Weight(acc.oddUp), Weight(acc.oddDown), Weight(acc.oddHorizontal), centre,
                                 w.oddExcess, excess);
    } else if (!excess) {
        // The last column of an odd width is taken once more with the even weights as they
        // stand after the final pair.
        int32_t centre = w.evenCentre;
        if (curve != nullptr) {
            cursor.Advance(x);
            centre = cursor.even.Direct(x);
        }
        output[x] = DiffusePixel(l, x, Weight(acc.evenUp), Weight(acc.evenDown), Weight(acc.evenHorizontal), centre,
                                 w.evenExcess, excess);
    }
}

// The engine's side of the diffusion correction: the weights of a line from the per-line
// table, the lens profile, the gain curve and the choice between the scalar and the vector
// kernel.

#include "processing/rawcorrection/QubrixQFCalibration.h"

#include "core/foundation/DebugManager.h"
#include "processing/rawcorrection/Diffusion.h"

#include <cstring>

namespace {

// Corrects line y from three separate source lines and writes the result straight into row y of
// the raw image. CorrectDiffusion first loads the line's weights, then finds or builds its gain
// curve, then subtracts the profile last given to SetDiffusionProfile, and finally picks a kernel.
// Two flags carry over from line to line: the first line with a positive horizontal weight or
// vertical step turns the vector kernel off, and nothing here turns it on again.
constexpr size_t kCurveKnots = 450;

// The quadratic through a0 at the top, a1 at mid-height and a2 at the bottom.
int32_t ProfileAt(const int16_t* t, int32_t lines, int32_t y)
{
    // 64 bits are needed: a coefficient can reach about 262,000, which times a line number past
    // 8191 would overflow 32 bits. Each division truncates, so the order of operations affects the
    // result. With a0 = 100, a1 = 40, a2 = 20, H = 1000 and Y = 500 the sum is 100 - 80 + 20 = 40,
    // which is a1.
    const int64_t a0 = t[0], a1 = t[1], a2 = t[2], H = lines, Y = y;
    return int32_t(a0 + ((4 * a1 - 3 * a0 - a2) * Y) / H + ((((2 * a0 + 2 * a2 - 4 * a1) * Y) / H) * Y) / H);
}

}  // namespace

void CRawCorrection::SetDiffusionProfile(const int16_t table[9])
{
    // The size must come from the member, because the parameter is a mere pointer despite its [9];
    // callers must supply that many values.
    std::memcpy(fDiffusionProfile, table, sizeof(fDiffusionProfile));
}

void CRawCorrection::ApplyDiffusionProfile(sDiffusionWeights& w, int32_t lines, int32_t y) const
{
    // ProfileAt divides by the line count; without one the weights stay as loaded.
    if (lines <= 0)
        return;
    const int16_t* t0 = fDiffusionProfile;
    const int16_t* t1 = fDiffusionProfile + 3;
    const int16_t* t2 = fDiffusionProfile + 6;
    // Only the down weights change. The middle triple serves both parities: even pixels on even
    // lines, odd pixels on odd lines.
    if ((y & 1) == 0) {
        w.evenDown = int16_t(w.evenDown - ProfileAt(t1, lines, y));
        w.oddDown = int16_t(w.oddDown - ProfileAt(t2, lines, y));
    } else {
        w.evenDown = int16_t(w.evenDown - ProfileAt(t0, lines, y));
        w.oddDown = int16_t(w.oddDown - ProfileAt(t1, lines, y));
    }
}

namespace RawCorrection {

void CQubrixQFCalibration::GetDiffusionWeights(int32_t y, sDiffusionWeights& w) const
{
    // The layout before version 20 sets no horizontal steps, so they keep the defaults given here.
    w = sDiffusionWeights{};
    const std::vector<int16_t>& values = fDiffusionTable.values;
    const int64_t start = int64_t(y) * fDiffusionTable.stride;
    // Values past the line's entry come from the following entries; past the table, 0.
    auto e = [&](int k) -> int16_t {
        const int64_t i = start + k;
        return i >= 0 && i < int64_t(values.size()) ? values[size_t(i)] : int16_t(0);
    };
    const int32_t s = fHeader.fPrecisionShift & 15;
    if (fHeader.fVersion >= 20) {
        w.evenUp = e(0);
        w.evenDown = e(1);
        w.oddUp = e(2);
        w.oddDown = e(3);
        w.evenVerticalStep = e(4);
        w.oddVerticalStep = e(5);
        w.evenHorizontal = e(6);
        w.oddHorizontal = e(7);
        w.evenHorizontalStep = e(8);
        w.oddHorizontalStep = e(9);
        // These entries hold no centre weight, so it is unity at the header's precision: 4096 for
        // a shift of 12.
        w.evenCentre = w.oddCentre = int16_t(1 << s);
        const uint32_t mode = fDiffusionTable.block.empty() ? 0 : fDiffusionTable.block[0];
        // Mode 1 drops odd weights of 1 to 9; zero, negative values and 10 upwards stay, and the
        // even weights are not touched.
        if (mode == 1) {
            if (w.oddUp >= 1 && w.oddUp <= 9)
                w.oddUp = 0;
            if (w.oddDown >= 1 && w.oddDown <= 9)
                w.oddDown = 0;
        }
    } else {
        w.evenUp = e(0);
        w.evenDown = e(4);
        w.oddUp = e(5);
        w.oddDown = e(9);
        w.evenVerticalStep = e(10);
        w.oddVerticalStep = e(11);
        w.evenHorizontal = e(3);
        w.oddHorizontal = e(8);
        if ((y & 1) == 0) {
            w.evenCentre = e(2);
            // Index 17 can lie beyond the line's own entry: with a stride of 15 it is value 2 of
            // the next line.
            w.oddCentre = int16_t((int32_t(e(7)) + e(17)) / 2);
        } else {
            w.evenCentre = int16_t((int32_t(e(2)) + e(22)) / 2);
            w.oddCentre = e(7);
        }
    }
    const int parity = (y & 1) ? 0 : 2;
    w.oddExcess = fDiffusionExcess[parity];
    w.evenExcess = fDiffusionExcess[parity + 1];
}

// CorrectLine passes ring copies as the three sources, so overwriting row y does not disturb the
// input of the next line.
void CQubrixQFCalibration::CorrectDiffusion(uint16_t* raw, const uint16_t* above, const uint16_t* line,
                                            const uint16_t* below, CRawCorrection& correction, int32_t y,
                                            bool gainCurve)
{
    const int32_t W = fHeader.fRawWidth, H = fHeader.fRawHeight;
    if (raw == nullptr || above == nullptr || line == nullptr || below == nullptr || y < 0 || y >= H || W <= 0)
        return;
    sDiffusionWeights w;
    GetDiffusionWeights(y, w);

    sDiffusionCurve curveData;
    const sDiffusionCurve* curve = nullptr;
    if (gainCurve && !fNoGainArray) {
        std::span<const uint32_t> knots = GetLineGainCurve(uint32_t(y));
        if (knots.empty() && fHasGrid) {
            // No cache: the line's curve is built into the entry's own buffer.
            fCurveBuffer.reserve(kCurveKnots);
            // A failed build or a curve of more than 450 words leaves the line without a curve.
            // The span points into fCurveBuffer, which must stay unchanged until the kernel
            // returns.
            if (BuildLineGainCurve(fCurveBuffer, y, fHeader.fPrecisionShift, fGainGrid, W, H, 1.0) &&
                fCurveBuffer.size() <= kCurveKnots)
                knots = fCurveBuffer;
        }
        // The first two words are skipped, so four is the least that leaves two; 12 words give a
        // count of 10.
        if (knots.size() >= 4) {
            curveData.knots = knots.data() + 2;
            curveData.count = int32_t(knots.size()) - 2;
            curve = &curveData;
        }
    }

    // Must follow GetDiffusionWeights, which resets the weights and would discard the subtraction.
    correction.ApplyDiffusionProfile(w, H, y);

    const bool horizontalPasses = w.evenHorizontal <= 0 && w.oddHorizontal <= 0 && w.evenHorizontalStep <= 0 &&
                                  w.oddHorizontalStep <= 0;
    const bool verticalPasses = w.evenVerticalStep <= 0 && w.oddVerticalStep <= 0;
    // Both checks run on the first refused line, so it may log both warnings; later lines log
    // none.
    if (!fRefusedOnce) {
        if (!horizontalPasses) {
            DebugTrace("Warning: HorizontalDiffusion non Zero - using non-simd implementation");
            fVectorKernelsAllowed = false;
            fRefusedOnce = true;
        }
        if (!verticalPasses) {
            DebugTrace("Warning: VerticalDiffusion not Constant - using non-simd implementation");
            fVectorKernelsAllowed = false;
            fRefusedOnce = true;
        }
    }
    uint16_t* output = raw + int64_t(y) * W;
    const int32_t s = fHeader.fPrecisionShift & 15;
    // The line's own signs are tested as well as the flag, so a positive value never reaches the
    // vector kernel.
    if (fVectorKernelsAllowed && horizontalPasses && verticalPasses && DiffusionSimdAvailable()) {
        // Passing means zero or below, so a weight of -3 gets here yet makes this false.
        const bool horizontalZero = w.evenHorizontal == 0 && w.oddHorizontal == 0 && w.evenHorizontalStep == 0 &&
                                    w.oddHorizontalStep == 0;
        const bool verticalConstant = w.evenVerticalStep == 0 && w.oddVerticalStep == 0;
        CorrectDiffusionSimd(output, above, line, below, w, curve, horizontalZero, verticalConstant);
        return;
    }
    CorrectDiffusionLine(output, above, line, below, W, w, s, curve, fDiffusionBlackOffset);
}

void CQubrixQFCalibration::CorrectDiffusionSimd(uint16_t* output, const uint16_t* above, const uint16_t* line,
                                                const uint16_t* below, const sDiffusionWeights& weights,
                                                const sDiffusionCurve* curve, bool horizontalZero,
                                                bool verticalConstant) const
{
    CorrectDiffusionLineSimd(output, above, line, below, fHeader.fRawWidth, weights, fHeader.fPrecisionShift & 15,
                             curve, fDiffusionBlackOffset, horizontalZero, verticalConstant);
}

}  // namespace RawCorrection

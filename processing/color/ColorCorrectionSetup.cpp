// The two setups of CColorCorrection (core/image/ColorCorrection.h) that read the colour
// management's own types: a sensor's colour LUT and a closed-loop calibration.
#include "core/image/ColorCorrection.h"

#include "core/foundation/DebugManager.h"
#include "processing/color/CLCalibration.h"
#include "processing/color/CalibrationTable.h"
#include "processing/color/XMLLut.h"

#include <algorithm>
#include <limits>

namespace {

// How far a widened LUT grid reaches beyond the LUT's own, in nodes: Cb low and high, Cr low
// and high.
constexpr int32_t kWidenCbLow = -5;
constexpr int32_t kWidenCbHigh = 55;
constexpr int32_t kWidenCrLow = -7;
constexpr int32_t kWidenCrHigh = 12;

// Lets the widened bounds be worked out in 64 bits and checked before they are narrowed to the
// int32 fields.
bool FitsInt32(int64_t v)
{
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// A null table keeps the curve the correction already has. A table that is given must hold at
// least kCurveSize entries, since that many are read without a check.
void CopyTables(CColorCorrection& cc, const uint16_t* gradation, const uint16_t* second)
{
    if (gradation != nullptr)
        cc.fCurve1.assign(gradation, gradation + CColorCorrection::kCurveSize);
    if (second != nullptr)
        cc.fCurve2.assign(second, second + CColorCorrection::kCurveSize);
}

// No grid: the row operation then refuses the correction, and the next setup fills one.
void DropGrid(CColorCorrection& cc)
{
    // The bounds go to zero together with the table, so they never describe nodes that no longer
    // exist.
    cc.fTableULow = cc.fTableUHigh = cc.fTableVLow = cc.fTableVHigh = 0;
    cc.SetChromaTable({});
}

}  // namespace

// Takes the neutral limits, the two passed matrices and the curves on every call, but rebuilds the
// chroma grid only when something it depends on has changed. A refused grid leaves the table
// empty, which makes the next call try again even with the same arguments.
void CColorCorrection::SetupFromLut(const CMatrix3x3& forward, const CMatrix3x3& backward, const CXMLLut& lut,
                                    int32_t temperature, bool reproduction, double neutralLow, double neutralHigh,
                                    const uint16_t* gradation, const uint16_t* second, bool widen, bool fourPixelPath)
{
    fDesatLow = neutralLow;
    fDesatHigh = neutralHigh;
    fForwardMatrix = forward;
    fInverseMatrix = backward;
    if (temperature != fCachedTemperature) {
        double matrix[9];
        lut.GetMatrixForTemperature(matrix, temperature);
        fLutMatrix.Set(matrix);
    }
    // A correction without a grid (new, or one whose last grid was refused) is always filled.
    const bool refill = fChromaTable.empty() || temperature != fCachedTemperature ||
                        reproduction != fCachedReproduction || widen != fCachedWiden || fGridFromCalibration;
    if (refill) {
        // Both ends belong to the grid, hence the + 1: nodes from -3 to 4 are 8 nodes, not 7.
        const int32_t nCb = lut.GetCbEnd() - lut.GetCbStart() + 1;
        const int32_t nCr = lut.GetCrEnd() - lut.GetCrStart() + 1;
        // Interpolation needs two neighbouring nodes in each direction, so a single row or column
        // is no usable grid.
        if (nCb < 2 || nCr < 2) {
            DebugLog("Error! CColorCorrection::SetupFromLut() a grid of %d x %d nodes is refused", nCb, nCr);
            DropGrid(*this);
        } else {
            fTableULow = lut.GetCbStart();
            fTableUHigh = lut.GetCbEnd();
            fTableVLow = lut.GetCrStart();
            fTableVHigh = lut.GetCrEnd();
            fChromaScale = lut.GetDivFactor();
            bool wide = widen;
            // The debug key, when set, beats the argument both ways: a value of 0 turns off
            // widening that the caller asked for.
            if (IsDebugKeySet("ExpandLUT"))
                wide = GetDebugValue("ExpandLUT") != 0;
            // Two doubles per node, the pair of chroma values.
            std::vector<double> grid(size_t(2) * size_t(lut.GetTableSize()));
            // The LUT's own grid is fetched even when a wider one is wanted, so there is something
            // to fall back on if widening fails.
            lut.GetChromaTable(grid.data(), temperature, reproduction);
            if (wide) {
                // The bounds grow by 60 nodes in Cb and 19 in Cr. A Cb range of 0 to 10 becomes -5
                // to 65.
                const int64_t cbLo = int64_t(fTableULow) + kWidenCbLow, cbHi = int64_t(fTableUHigh) + kWidenCbHigh;
                const int64_t crLo = int64_t(fTableVLow) + kWidenCrLow, crHi = int64_t(fTableVHigh) + kWidenCrHigh;
                std::vector<double> wider;
                if (FitsInt32(cbLo) && FitsInt32(cbHi) && FitsInt32(crLo) && FitsInt32(crHi) &&
                    lut.GetExtendedChromaTable(wider, int32_t(cbLo), int32_t(crLo), int32_t(cbHi), int32_t(crHi),
                                               temperature, reproduction)) {
                    // The bounds change only once the wider grid exists; moving them earlier would
                    // leave them out of step with the table when the extension is refused.
                    fTableULow = int32_t(cbLo);
                    fTableUHigh = int32_t(cbHi);
                    fTableVLow = int32_t(crLo);
                    fTableVHigh = int32_t(crHi);
                    grid = std::move(wider);
                } else {
                    DebugLog("Error! CColorCorrection::SetupFromLut() the grid cannot be widened; it stays as the "
                             "LUT has it");
                }
            }
            SetChromaTable(std::move(grid));
        }
    }
    // The curves sit outside the refill test, since they can change while the grid stays valid.
    CopyTables(*this, gradation, second);
    fUseSIMD = fourPixelPath;
    fGridFromCalibration = false;
    // Stored last, because the tests above compare the new arguments with the previous call's
    // values.
    fCachedTemperature = temperature;
    fCachedReproduction = reproduction;
    fCachedWiden = widen;
}

// Fills the same fields as the LUT setup, plus the linearization curves, neutral and gain that
// come with a calibration. When the grid is refused, those are still taken over; only the grid is
// missing.
void CColorCorrection::SetupFromCalibration(const CMatrix3x3& forward, const CMatrix3x3& backward,
                                            const CCLCalibration& calibration, int32_t temperature, bool reproduction,
                                            double neutralLow, double neutralHigh, const uint16_t* gradation,
                                            const uint16_t* second, bool widen, bool fourPixelPath)
{
    fDesatLow = neutralLow;
    fDesatHigh = neutralHigh;
    fForwardMatrix = forward;
    fInverseMatrix = backward;
    fLutMatrix = calibration.GetColorMatrix();
    // The calibration's grid is taken every time: another calibration may come with the same
    // rendering, and its grid must not keep the last one's.
    const int32_t nCb = calibration.GetCbEnd() - calibration.GetCbStart() + 1;
    const int32_t nCr = calibration.GetCrEnd() - calibration.GetCrStart() + 1;
    // The calibration holds separate tables for reproduction and standard rendering; both must
    // cover the same node range, as the bounds are read only once.
    std::vector<double> grid = reproduction ? calibration.CopyLutTableRepro() : calibration.CopyLutTableStd();
    // The node counts are tested first, so a negative count never reaches the conversion to
    // size_t. A 3 x 4 grid must bring 2 x 3 x 4 = 24 values; a shorter table would be read past
    // its end.
    if (nCb < 2 || nCr < 2 || grid.size() != size_t(2) * size_t(nCb) * size_t(nCr)) {
        DebugLog("Error! CColorCorrection::SetupFromCalibration() a grid of %d x %d nodes (%zu values) is refused",
                 nCb, nCr, grid.size());
        DropGrid(*this);
    } else {
        fTableULow = calibration.GetCbStart();
        fTableUHigh = calibration.GetCbEnd();
        fTableVLow = calibration.GetCrStart();
        fTableVHigh = calibration.GetCrEnd();
        fChromaScale = calibration.GetDivFactor();
        // Moved, not copied: grid must not be used after this.
        SetChromaTable(std::move(grid));
    }
    CopyTables(*this, gradation, second);
    fLinearR = calibration.GetCurveR();
    fLinearG = calibration.GetCurveG();
    fLinearB = calibration.GetCurveB();
    fNeutral = calibration.GetNeutral();
    // Curves shorter than kCurveSize go through ExpandTable; those already long enough stay as the
    // calibration gave them.
    for (std::vector<uint16_t>* curve : {&fLinearR, &fLinearG, &fLinearB})
        if (curve->size() < kCurveSize)
            ExpandTable(*curve);
    // The scaled curves belong to the curves just replaced.
    fScaledR.clear();
    fScaledG.clear();
    fScaledB.clear();
    fCalibrationGain = calibration.GetGain();
    fUseSIMD = fourPixelPath;
    // Tells a later LUT setup that the grid is not its own, so it refills even when temperature,
    // rendering and widening all match.
    fGridFromCalibration = true;
    fCachedTemperature = temperature;
    fCachedReproduction = reproduction;
    fCachedWiden = widen;
}

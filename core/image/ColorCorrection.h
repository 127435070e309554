#pragma once
// CColorCorrection: the parameters of the per-pixel colour correction that the vector
// methods' ColorCorrectRow applies: a forward matrix to luminance and two chroma components,
// a chroma table interpolated bilinearly, a saturation and luminance ramp for the chroma, the
// inverse matrix back to RGB and two 16-bit curves. Colour management fills it.
//
// The chroma table is set as a whole through SetChromaTable, which also makes the single-
// precision copy the SIMD rows read: no other code writes the table, so the copy always
// holds the table's values.

#include "core/foundation/Matrix3x3.h"

#include <cstdint>
#include <vector>

class CColorCorrection {
public:
    /// Entries of each curve.
    static constexpr size_t kCurveSize = 65536;

    /// True when the table and the curves have the sizes the limits name and the table spans
    /// at least two entries in each direction (the interpolation reads a cell's four corners).
    bool IsUsable() const;
    /// Entries per table row: fTableUHigh - fTableULow + 1.
    int32_t TableWidth() const { return fTableUHigh - fTableULow + 1; }
    int32_t TableHeight() const { return fTableVHigh - fTableVLow + 1; }

    /// RGB to luminance (row 0) and the two chroma components (rows 1 and 2).
    CMatrix3x3 fForwardMatrix;
    /// Entries 1, 2, 4, 5, 7, 8 map the chroma components back to RGB; column 0 is not used.
    CMatrix3x3 fInverseMatrix;
    /// Ratios of a pixel's largest channel deviation to its mean between which chroma ramps.
    double fDesatHigh = 1.0;
    double fDesatLow = 0.0;
    int32_t fTableULow = 0;
    int32_t fTableUHigh = 0;
    int32_t fTableVLow = 0;
    int32_t fTableVHigh = 0;
    /// Scale of the chroma coordinates.
    int32_t fChromaScale = 1;

    /// TableWidth() x TableHeight() pairs (a, b), row after row: 2 doubles per entry.
    void SetChromaTable(std::vector<double> table);
    const std::vector<double>& GetChromaTable() const { return fChromaTable; }
    /// The table's values rounded to float (to nearest), in the same order.
    const std::vector<float>& GetChromaTableSingle() const { return fChromaTableSingle; }

    std::vector<uint16_t> fCurve1;
    std::vector<uint16_t> fCurve2;
    /// Luminance thresholds and the limit between them: lin Y + quad Y² + const, with the
    /// slope below the low threshold.
    double fLumHigh = 0.0;
    double fLumLow = 0.0;
    double fLumQuad = 0.0;
    double fLumLin = 0.0;
    double fLumConst = 0.0;
    double fLumLowSlope = 0.0;
    /// The SIMD subclass may convert groups of four pixels.
    bool fUseSIMD = false;

private:
    std::vector<double> fChromaTable;
    std::vector<float> fChromaTableSingle;
};

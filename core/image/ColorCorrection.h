#pragma once
// CColorCorrection: everything the per-pixel colour correction that the vector methods'
// ColorCorrectRow applies needs: a forward matrix to luminance and two chroma components, a
// chroma grid interpolated bilinearly, a neutral band and a dark-tone desaturation curve that
// scale the chroma, the backward matrix to RGB and the gradation (tone) table; beside them
// the channel linearisation curves of a closed-loop calibration, which the raw colour
// correction runs before the transform.
//
// The transform, for a 16-bit camera pixel (r, g, b):
//   1. Y = forward row 0 · (r, g, b); Y <= 0 gives black (the four-pixel form raises Y to 1).
//   2. q = 1, or (m / E - fDesatLow) / (fDesatHigh - fDesatLow) when E · fDesatHigh > m, with
//      E the pixel's mean and m its largest deviation from it (the neutral band).
//   3. Unless skipped, q = min(q, R(Y)), the desaturation curve of the six fLum values: 1
//      above fLumHigh, fLumLin Y + fLumQuad Y² + fLumConst above fLumLow, fLumLowSlope Y below.
//   4. q = max(q, 0).
//   5. Grid position u = (forward row 1 · rgb) · fChromaScale / Y - fTableULow, limited to
//      0 .. fTableUHigh - fTableULow - 1; v likewise with row 2 and the V bounds.
//   6. (cb, cr) interpolated bilinearly in the grid's cell at (u, v).
//   7. R' = Y + (backward[0][1] · cb · q · Y + backward[0][2] · cr · q · Y) / fChromaScale,
//      G' and B' with rows 1 and 2; column 0 of the backward matrix is not read.
//   8. Each channel truncated and limited to 0..65535 (rounded to nearest in the four-pixel
//      form), then looked up in fCurve1, the gradation table.
// A grid whose nodes hold their own indices leaves the chroma as it is.
//
// The chroma grid is set as a whole through SetChromaTable, which also makes the single-
// precision copy the SIMD rows read: no other code writes the grid, so the copy always holds
// its values.
//
// The two setups read a sensor's colour LUT or a closed-loop calibration. Those types belong
// to the colour management above this library, which defines the two operations
// (processing/color/ColorCorrectionSetup.cpp); code that links only this library has neither
// type and so never calls them.

#include "core/foundation/Matrix3x3.h"
#include "core/foundation/Vector.h"

#include <cstdint>
#include <string>
#include <vector>

class CCLCalibration;
class CXMLLut;

class CColorCorrection {
public:
    /// Entries of each curve and table.
    static constexpr size_t kCurveSize = 65536;

    /// The identity matrices, the neutral band 0.005 .. 0.07, no grid (bounds 0, chroma scale
    /// 1), identity gradation and second tables, a zero desaturation curve, no calibration
    /// curves.
    CColorCorrection();
    CColorCorrection(const CColorCorrection&) = default;
    CColorCorrection& operator=(const CColorCorrection&) = default;
    virtual ~CColorCorrection();

    /// True when the grid and the curves have the sizes the limits name and the grid spans
    /// at least two nodes in each direction (the interpolation reads a cell's four corners).
    bool IsUsable() const;
    /// Nodes per grid row: fTableUHigh - fTableULow + 1.
    int32_t TableWidth() const { return fTableUHigh - fTableULow + 1; }
    int32_t TableHeight() const { return fTableVHigh - fTableVLow + 1; }

    /// Takes the matrices, the neutral band and the grid of a sensor's colour LUT for the
    /// temperature (kelvin) and rendering (standard or reproduction), widened by (-5, +55,
    /// -7, +12) nodes when asked (the debug key "ExpandLUT" decides when it is set). The grid
    /// is filled again only when the temperature, the rendering or the widening changed, or
    /// when the last setup came from a calibration. A gradation or second table, when given,
    /// is copied (65536 entries). A LUT grid of fewer than 2 x 2 nodes is refused (logged):
    /// the correction is then left without a grid.
    void SetupFromLut(const CMatrix3x3& forward, const CMatrix3x3& backward, const CXMLLut& lut, int32_t temperature,
                      bool reproduction, double neutralLow, double neutralHigh, const uint16_t* gradation,
                      const uint16_t* second, bool widen, bool fourPixelPath);
    /// The same from a closed-loop calibration: its standard or reproduction table as the
    /// grid (never widened), its colour matrix, gain, neutral vector and channel curves
    /// (reduced curves expanded to 65536 entries).
    void SetupFromCalibration(const CMatrix3x3& forward, const CMatrix3x3& backward, const CCLCalibration& calibration,
                              int32_t temperature, bool reproduction, double neutralLow, double neutralHigh,
                              const uint16_t* gradation, const uint16_t* second, bool widen, bool fourPixelPath);

    /// The transform of one pixel in double precision up to its step 7, with the caller's
    /// forward matrix: (R', G', B') before the truncation and the curve; Y (which the output
    /// then also gives) for a pixel whose Y is not positive, and (0, 0, 0) without a grid. The
    /// hue/saturation maps evaluate it on working-space colours.
    CVector3 EvaluatePixel(const CMatrix3x3& forward, double r, double g, double b, bool skipDesaturation) const;

    /// Rebuilds the gain-scaled linearisation curves: scaled[i] = min(linear[k] · gain, 65535)
    /// with k = min(i / gain, 65535), both truncated, for each channel. Nothing changes unless
    /// all three calibration curves hold 65536 entries, or for a gain that is not positive
    /// and finite (logged). Returns the gain.
    double ScaleLinearization(double gain);
    /// The same with a gain per channel: gain · q_c / q_g, q = white / neutral component by
    /// component. Channels whose factor is not positive and finite keep their scaled curve.
    void ScaleLinearizationForWhite(const CVector3& white, double gain);
    /// Writes the grid extended to 128 x 128 nodes (ExtendChromaTable) as text, one value a
    /// line ("%f,"): the Cb components to "cbValues.txt", the Cr components to
    /// "crValues.txt" in the debug dump folder. False (logged) without a grid or a folder.
    bool DumpGrid() const;

    /// Camera RGB to luminance (row 0) and the two chroma components (rows 1 and 2),
    /// including the output gain.
    CMatrix3x3 fForwardMatrix;
    /// Entries 1, 2, 4, 5, 7, 8 map the chroma components back to RGB; column 0 is not used.
    CMatrix3x3 fInverseMatrix;
    /// Written only by a reference rendering; the transform does not read it.
    CMatrix3x3 fThirdMatrix;
    /// The neutral band: ratios of a pixel's largest channel deviation to its mean between
    /// which its chroma ramps up.
    double fDesatHigh = 0.07;
    double fDesatLow = 0.005;
    /// The LUT's colour matrix for the temperature, or the calibration's; kept, not read by
    /// the transform.
    CMatrix3x3 fLutMatrix;
    /// Grid bounds in node indices: Cb (u) and Cr (v).
    int32_t fTableULow = 0;
    int32_t fTableUHigh = 0;
    int32_t fTableVLow = 0;
    int32_t fTableVHigh = 0;
    /// Grid nodes per chroma unit.
    int32_t fChromaScale = 1;
    /// The calibration's gain; kept, not read by the transform.
    double fCalibrationGain = 1.0;

    /// TableWidth() x TableHeight() node pairs (cb, cr), rows of constant Cr from the low
    /// bound, Cb fastest: 2 doubles per node.
    void SetChromaTable(std::vector<double> table);
    const std::vector<double>& GetChromaTable() const { return fChromaTable; }
    /// The grid's values rounded to float (to nearest), in the same order.
    const std::vector<float>& GetChromaTableSingle() const { return fChromaTableSingle; }

    /// The gradation table, applied last.
    std::vector<uint16_t> fCurve1;
    /// The table of the debug output variants.
    std::vector<uint16_t> fCurve2;
    /// The dark-tone desaturation curve: thresholds, then lin Y + quad Y² + const between
    /// them and the slope below the low threshold.
    double fLumHigh = 0.0;
    double fLumLow = 0.0;
    double fLumQuad = 0.0;
    double fLumLin = 0.0;
    double fLumConst = 0.0;
    double fLumLowSlope = 0.0;
    /// The SIMD subclass may convert groups of four pixels.
    bool fUseSIMD = false;
    /// The grid was copied from a calibration.
    bool fGridFromCalibration = false;
    /// The calibration's channel curves, and their gain-scaled forms that the linearisation
    /// reads (empty until ScaleLinearization).
    std::vector<uint16_t> fLinearR, fLinearG, fLinearB;
    CVector3 fNeutral;
    std::vector<uint16_t> fScaledR, fScaledG, fScaledB;
    /// The inputs of the last setup, which spare a refill of the grid.
    bool fCachedWiden = false;
    int32_t fCachedTemperature = 0;
    bool fCachedReproduction = false;

private:
    std::vector<double> fChromaTable;
    std::vector<float> fChromaTableSingle;
};

/// A grid of nCb x nCr node pairs continued to width x height nodes (its first node is node
/// (0, 0) of the result): inside the grid nodes are copied; the first node right of a row
/// gets last + (second-last - third-last) of that row per coordinate and every further node
/// adds 1 to the Cb coordinate keeping that node's Cr; then, over the full width, the first
/// node below a column gets last + (second-last - third-last) of the column and every further
/// node adds 1 to the Cr coordinate keeping its Cb. Neighbours a short grid lacks count as its
/// first node; a result smaller than the grid keeps the nodes that fit. Empty for sizes that
/// are not positive.
std::vector<double> ExtendChromaTable(const double* grid, int32_t nCb, int32_t nCr, int32_t width, int32_t height);

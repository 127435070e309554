#pragma once
// CColorLUT: builds the two chroma correction tables of a closed-loop colour calibration
// (standard and reproduction) from measured and reference chart colours. A table maps every
// node of a 105 x 89 grid over the luminance-normalised chroma plane (Cb/Y, Cr/Y), 32 nodes
// per chroma unit from (-0.625, -1.0) to (2.625, 1.75), onto corrected chroma coordinates in
// node units. The correction at a node is a plane fitted through the offsets of the chart
// patches nearest to it; fixed hue/chroma adjustments, a chroma compression (standard table
// only), a neutral protection and smoothing follow.

#include "core/foundation/Matrix3x.h"
#include "core/foundation/Matrix3x3.h"

#include <cstdint>
#include <vector>

class CColorLUT {
public:
    static constexpr int32_t kCbStart = -20;
    static constexpr int32_t kCbEnd = 84;
    static constexpr int32_t kCrStart = -32;
    static constexpr int32_t kCrEnd = 56;
    static constexpr int32_t kColumns = kCbEnd - kCbStart + 1;  // 105
    static constexpr int32_t kRows = kCrEnd - kCrStart + 1;     // 89
    static constexpr int32_t kNodeCount = kColumns * kRows;     // 9345
    static constexpr double kScale = 32.0;                      // nodes per chroma unit
    /// Patches whose luminance is at most this have no chroma and are left out.
    static constexpr double kMinLuminance = 1e-9;

    /// One hue/chroma adjustment: the hue window in degrees, the chroma window in chroma
    /// units, the rotation in degrees and the chroma factor.
    struct sAdjustment {
        double hueStart, hueFullStart, hueFullEnd, hueEnd;
        double chromaStart, chromaFullStart, chromaFullEnd, chromaEnd;
        double rotation;
        double factor;
    };

    /// One chart patch in chroma units: the measured chroma and the offset to the reference.
    struct sPatch {
        double distance;
        double x, y;
        double dx, dy;
    };

    /// Copies both lists of XYZ triples (relative to D50, column form, one per patch, in the
    /// same order); `type` selects the adjustment parameters (the calibration passes 0).
    CColorLUT(const CMatrix3x& measured, const CMatrix3x& reference, int32_t type);
    virtual ~CColorLUT() = default;

    /// The standard table: N nearest patches per node (0 means 25; clamped to 2..100 and to
    /// the patch count). The 9345 coordinate pairs, owned by this object until the next build.
    const double* BuildStandard(int32_t n);
    /// The reproduction table: as BuildStandard with the default 10, the reproduction
    /// parameters and no chroma compression.
    const double* BuildRepro(int32_t n);
    /// The patch list and the grid fit alone; N clamped to 2..100 and to the patch count.
    const double* BuildPlain(int32_t n);
    /// Smoothing passes over the current table.
    void Smooth(int32_t passes);

    /// The node indices (input) and corrected coordinates of the current table, pairs in
    /// table order (rows from kCrStart, Cb fastest).
    const std::vector<double>& GetInput() const { return fInput; }
    const std::vector<double>& GetCorrected() const { return fCorrected; }
    /// The patches of the last build (those with a usable luminance).
    const std::vector<sPatch>& GetPatches() const { return fPatches; }
    /// The number of nearest patches the last grid fit used; 0 when the table is the
    /// identity for lack of patches.
    int32_t GetNearestCount() const { return fNearestCount; }

    /// The two adjustments of a type for the standard or the reproduction table.
    static void GetAdjustments(int32_t type, bool reproduction, sAdjustment& first, sAdjustment& second);
    /// 0 outside (start, end), 1 on [fullStart, fullEnd], linear ramps between.
    static double Window(double x, double start, double fullStart, double fullEnd, double end);
    /// The weight of an adjustment at the chroma point (x, y): the chroma window of its
    /// radius times the hue window of its angle (degrees, 0 on +Cb toward +Cr).
    static double AdjustmentWeight(double x, double y, const sAdjustment& adjustment);
    /// XYZ (D50) to (Y, Cb, Cr) of the working space.
    static CMatrix3x3 GetChromaMatrix();

private:
    const double* Build(int32_t n, int32_t defaultN, bool reproduction, bool plain);
    void MakePatchList();
    void ResetGrid();
    void FitGrid(int32_t n);
    void Adjust(const sAdjustment& adjustment);
    void Compress();
    void ProtectNeutral(double inner, double outer);
    void SmoothPass();

    int32_t fType;
    std::vector<sPatch> fPatches;
    std::vector<double> fInput;      // 2 per node: the node's own Cb and Cr indices
    std::vector<double> fCorrected;  // 2 per node: its corrected coordinates
    CMatrix3x fMeasured;
    CMatrix3x fReference;
    int32_t fNearestCount = 0;
};

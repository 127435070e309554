/*
 * Builds a chroma correction table from pairs of measured and reference colour patches. Build
 * turns the patches into chroma offsets, fits a local plane through the nearest ones at every grid
 * node, and stores the moved node positions. Unless a plain table is asked for, it then rotates
 * and scales two hue ranges, compresses strong chroma outside reproduction, and smooths the
 * offsets while holding the neutral centre in place. The steps share fInput, the untouched nodes,
 * and fCorrected, which each step modifies in turn, so their order matters. Both hold grid units;
 * dividing by kScale gives chroma.
 */
#include "processing/color/ColorLUT.h"

#include "core/foundation/DebugManager.h"
#include "core/image/FitPlane.h"
#include "processing/color/RawColorCorrection.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace {

// Upper limit for the number of patches in a plane fit, whatever the caller asks for.
constexpr int32_t kMaxNearest = 100;

double ToRadians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// The angle of (a, b) in degrees, [0, 360), from +a toward +b; 0 for the origin.
double HueDegrees(double a, double b)
{
    // The origin has no direction; fixing its hue at 0 gives a defined answer.
    if (a == 0.0 && b == 0.0)
        return 0.0;
    double h = std::atan2(b, a) * 180.0 / std::numbers::pi;
    return h < 0.0 ? h + 360.0 : h;
}

constexpr CColorLUT::sAdjustment kFirstDefaults = {90, 101, 108.5, 123.5, 0, 0, 0.55, 1.45, 3.375, 1.0};
constexpr CColorLUT::sAdjustment kSecondDefaults = {123.5, 128.5, 131, 141, 0, 0, 0.5, 1.45, -1.125, 1.0};

}  // namespace

// The table starts as the identity, so it is usable before any build. Differing patch counts are
// tolerated: columns are paired by index and the surplus is ignored.
CColorLUT::CColorLUT(const CMatrix3x& measured, const CMatrix3x& reference, int32_t type)
    : fType(type), fMeasured(measured), fReference(reference)
{
    if (measured.GetCount() != reference.GetCount())
        DebugLog("Warning! CColorLUT::CColorLUT() %d measured and %d reference patches, the first %d are used",
                 measured.GetCount(), reference.GetCount(), std::min(measured.GetCount(), reference.GetCount()));
    ResetGrid();
}

// The right-hand factor acts first on a colour column: the inverse working space matrix, then the
// luminance and chroma matrix.
CMatrix3x3 CColorLUT::GetChromaMatrix()
{
    return CRawColorCorrection::GetYCCMatrix() * CRawColorCorrection::GetWorkingSpaceInverse();
}

// A trapezoid: 0 up to start, rising to 1 at fullStart, level to fullEnd, falling to 0 at end. For
// 90, 101, 108.5, 123.5, the value 95 gives 5 / 11 = 0.45 and 116 gives 1 - 7.5 / 15 = 0.5.
double CColorLUT::Window(double x, double start, double fullStart, double fullEnd, double end)
{
    // Negated so that NaN gives 0. Past this test, each ramp is reached only by a value strictly
    // inside it, so neither divisor can be zero, even when start equals fullStart.
    if (!(x > start && x < end))
        return 0.0;
    if (x >= fullStart && x <= fullEnd)
        return 1.0;
    if (x < fullStart)
        return (x - start) / (fullStart - start);
    return 1.0 - (x - fullEnd) / (end - fullEnd);
}

// The product means that a node must lie inside both the chroma and the hue window to be moved at
// all. Hue windows cannot cross 360 degrees, since the hue is always a single value from 0 up.
double CColorLUT::AdjustmentWeight(double x, double y, const sAdjustment& a)
{
    return Window(std::hypot(x, y), a.chromaStart, a.chromaFullStart, a.chromaFullEnd, a.chromaEnd) *
           Window(HueDegrees(x, y), a.hueStart, a.hueFullStart, a.hueFullEnd, a.hueEnd);
}

// Types outside the two groups keep both defaults, whatever the rendering. The two rotations have
// opposite signs, so the first range turns to higher hues and the second to lower ones.
void CColorLUT::GetAdjustments(int32_t type, bool reproduction, sAdjustment& first, sAdjustment& second)
{
    first = kFirstDefaults;
    second = kSecondDefaults;
    const bool plainTypes = type == 0 || type == 12;
    const bool strongTypes = type == 8 || type == 9 || type == 11 || type == 13;
    if (!plainTypes && !strongTypes)
        return;
    // Standard rendering begins the first hue range 7 degrees earlier than the default 90.
    if (!reproduction)
        first.hueStart = 83;
    // Reproduction uses about half the rotation of standard rendering in both groups.
    if (plainTypes) {
        first.rotation = reproduction ? 1.688 : 3.375;
        second.rotation = reproduction ? -0.563 : -1.125;
        second.factor = 1.0;
    } else {
        first.rotation = reproduction ? 3.375 : 6.975;
        second.rotation = reproduction ? -1.125 : -2.325;
        // At full weight this lengthens the chroma of the second range by 5 percent; a factor of 1
        // only rotates.
        second.factor = 1.05;
    }
    first.factor = 1.0;
}

// Nodes are stored row by row as interleaved Cb, Cr pairs: columns step Cb, rows step Cr. Node (r,
// c) starts at 2 x (r x kColumns + c), an index the other grid methods rely on.
void CColorLUT::ResetGrid()
{
    fInput.assign(2 * size_t(kNodeCount), 0.0);
    for (int32_t r = 0; r < kRows; ++r)
        for (int32_t c = 0; c < kColumns; ++c) {
            const size_t i = 2 * (size_t(r) * kColumns + size_t(c));
            fInput[i] = kCbStart + c;
            fInput[i + 1] = kCrStart + r;
        }
    fCorrected = fInput;
}

void CColorLUT::MakePatchList()
{
    fPatches.clear();
    const CMatrix3x3 p = GetChromaMatrix();
    const CMatrix3x measured = p * fMeasured;
    const CMatrix3x reference = p * fReference;
    const int32_t count = std::min(measured.GetCount(), reference.GetCount());
    int32_t skipped = 0;
    for (int32_t i = 0; i < count; ++i) {
        const CVector3 m = measured.GetColumn(i);
        const CVector3 r = reference.GetColumn(i);
        // A black patch has no chroma: dividing by its luminance would put it anywhere.
        if (!(m.x > kMinLuminance && r.x > kMinLuminance) || !std::isfinite(m.y / m.x + m.z / m.x) ||
            !std::isfinite(r.y / r.x + r.z / r.x)) {
            ++skipped;
            continue;
        }
        // The leading 0 is the distance, which FitGrid overwrites for each node.
        fPatches.push_back({0.0, m.y / m.x, m.z / m.x, r.y / r.x - m.y / m.x, r.z / r.x - m.z / m.x});
    }
    if (skipped > 0)
        DebugLog("Warning! CColorLUT::MakePatchList() %d of %d patches without luminance are left out", skipped,
                 count);
}

// Expects n of at least 2, which Build guarantees. Each node gets two independent planes over the
// same patches, one for the Cb offset and one for the Cr offset, evaluated at the node itself.
void CColorLUT::FitGrid(int32_t n)
{
    ResetGrid();
    const int32_t patches = int32_t(fPatches.size());
    if (patches < 2) {
        // The node anchoring needs the two nearest patches.
        DebugLog("Error! CColorLUT::FitGrid() %d usable patches, the table stays the identity", patches);
        fNearestCount = 0;
        return;
    }
    // With fewer patches than asked for, all of them are used.
    n = std::min(n, patches);
    fNearestCount = n;
    std::vector<size_t> order(fPatches.size());
    std::vector<CVector3> xs(size_t(n) + 2), ys(size_t(n) + 2);
    // These pointers stay valid because xs and ys are never resized; each node only overwrites the
    // points they refer to.
    std::vector<const CVector3*> px(xs.size()), py(ys.size());
    for (size_t k = 0; k < xs.size(); ++k) {
        px[k] = &xs[k];
        py[k] = &ys[k];
    }
    for (int32_t r = 0; r < kRows; ++r)
        for (int32_t c = 0; c < kColumns; ++c) {
            const double x = (kCbStart + c) / kScale, y = (kCrStart + r) / kScale;
            for (sPatch& p : fPatches)
                p.distance = std::hypot(x - p.x, y - p.y);
            std::iota(order.begin(), order.end(), size_t(0));
            // Equal distances are settled by index, so the chosen patches do not depend on how the
            // library orders ties.
            auto nearer = [&](size_t a, size_t b) {
                return fPatches[a].distance < fPatches[b].distance ||
                       (fPatches[a].distance == fPatches[b].distance && a < b);
            };
            // The plane fit needs the N nearest in any order, the anchoring the two nearest
            // first: a selection and a short sort instead of sorting every patch.
            std::nth_element(order.begin(), order.begin() + (n - 1), order.end(), nearer);
            std::partial_sort(order.begin(), order.begin() + 2, order.begin() + n, nearer);
            for (int32_t j = 0; j < n; ++j) {
                const sPatch& p = fPatches[order[size_t(j)]];
                // Position in the first two coordinates, offset in the third: the plane gives the
                // offset as a function of chroma.
                xs[size_t(j)] = {p.x, p.y, p.dx};
                ys[size_t(j)] = {p.x, p.y, p.dy};
            }
            const sPatch& nearest = fPatches[order[0]];
            const sPatch& second = fPatches[order[1]];
            // Two extra points at the node's own position carry the offsets of its two nearest
            // patches. They tie the plane to nearby measurements, which matters for nodes far
            // outside the patches, where a free plane could run off.
            xs[size_t(n)] = {x, y, nearest.dx};
            ys[size_t(n)] = {x, y, nearest.dy};
            xs[size_t(n) + 1] = {x, y, second.dx};
            ys[size_t(n) + 1] = {x, y, second.dy};
            double fdx = 0, fdy = 0;
            for (int axis = 0; axis < 2; ++axis) {
                std::vector<CVector3>& points = axis == 0 ? xs : ys;
                FitPlane plane;
                double value = 0;
                if (plane.Fit(axis == 0 ? px : py) == 0) {
                    value = plane.Evaluate(x, y);
                } else {
                    // Points that fix no plane (all on one line): their mean offset.
                    for (const CVector3& p : points)
                        value += p.z;
                    value /= double(points.size());
                }
                (axis == 0 ? fdx : fdy) = value;
            }
            const size_t i = 2 * (size_t(r) * kColumns + size_t(c));
            // The fit works in chroma, so the offset is scaled back to grid units.
            fCorrected[i] = fInput[i] + kScale * fdx;
            fCorrected[i + 1] = fInput[i + 1] + kScale * fdy;
        }
}

// The weight comes from the node's original position, the move applies to its corrected one. A
// second adjustment therefore selects the same nodes whatever the first did, and adds to its
// result. At weight 0.5, a rotation of 3.375 degrees turns the node by 1.6875.
void CColorLUT::Adjust(const sAdjustment& a)
{
    for (size_t i = 0; i < fInput.size(); i += 2) {
        const double w = AdjustmentWeight(fInput[i] / kScale, fInput[i + 1] / kScale, a);
        if (!(std::fabs(w) > 1e-6))
            continue;
        const double cx = fCorrected[i] / kScale, cy = fCorrected[i + 1] / kScale;
        const double rho = std::hypot(cx, cy);
        const double theta = std::atan2(cy, cx) + w * ToRadians(a.rotation);
        const double radius = rho + w * rho * (a.factor - 1.0);
        fCorrected[i] = kScale * radius * std::cos(theta);
        fCorrected[i + 1] = kScale * radius * std::sin(theta);
    }
}

// Pulls nodes toward neutral, more so the stronger their chroma. The three pieces meet without a
// step: both formulas give 0.995 at 0.4 and 0.97 at 0.8. At chroma 1 the factor is 0.95.
void CColorLUT::Compress()
{
    for (size_t i = 0; i < fCorrected.size(); i += 2) {
        const double f = std::hypot(fCorrected[i], fCorrected[i + 1]) / kScale;
        const double factor = f < 0.4 ? 1.0 - 0.0125 * f : f < 0.8 ? 1.02 - 0.0625 * f : 1.05 - 0.1 * f;
        fCorrected[i] *= factor;
        fCorrected[i + 1] *= factor;
    }
}

// Inside inner the node returns to its input position, outside outer it keeps its correction, and
// between them the offset fades in. With 0.05 and 0.2, a node at 0.125 keeps half its offset.
void CColorLUT::ProtectNeutral(double inner, double outer)
{
    for (size_t i = 0; i < fInput.size(); i += 2) {
        const double r = std::hypot(fInput[i], fInput[i + 1]) / kScale;
        if (r >= outer)
            continue;
        const double h = r < inner ? 0.0 : (r - inner) / (outer - inner);
        for (size_t k = i; k < i + 2; ++k)
            fCorrected[k] = fInput[k] + h * (fCorrected[k] - fInput[k]);
    }
}

// Averages offsets, not positions: at the border, where neighbours exist on one side only,
// averaging positions would drag nodes inward. A corner averages 4 nodes, an edge 6, the inside 9.
void CColorLUT::SmoothPass()
{
    // A copy is read so that nodes already smoothed in this pass do not influence later ones.
    const std::vector<double> before = fCorrected;
    for (int32_t r = 0; r < kRows; ++r)
        for (int32_t c = 0; c < kColumns; ++c) {
            double sum[2] = {0, 0};
            int32_t count = 0;
            for (int32_t nr = std::max(0, r - 1); nr <= std::min(kRows - 1, r + 1); ++nr)
                for (int32_t nc = std::max(0, c - 1); nc <= std::min(kColumns - 1, c + 1); ++nc) {
                    const size_t j = 2 * (size_t(nr) * kColumns + size_t(nc));
                    sum[0] += before[j] - fInput[j];
                    sum[1] += before[j + 1] - fInput[j + 1];
                    ++count;
                }
            const size_t i = 2 * (size_t(r) * kColumns + size_t(c));
            fCorrected[i] = fInput[i] + sum[0] / count;
            fCorrected[i + 1] = fInput[i + 1] + sum[1] / count;
        }
}

void CColorLUT::Smooth(int32_t passes)
{
    for (int32_t p = 0; p < passes; ++p)
        SmoothPass();
}

// The returned pointer refers to the object's own table, so the next build overwrites what it
// shows; callers who need both must copy the first.
const double* CColorLUT::Build(int32_t n, int32_t defaultN, bool reproduction, bool plain)
{
    // Zero asks for the default count. A plain build does not replace it, so there 0 is raised to
    // 2 by the clamp.
    if (n == 0 && !plain)
        n = defaultN;
    n = std::clamp(n, 2, kMaxNearest);
    MakePatchList();
    FitGrid(n);
    // A count of 0 means too few patches: the identity is returned without adjustments, which
    // would otherwise bend a table that has no measurements behind it.
    if (plain || fNearestCount == 0)
        return fCorrected.data();
    sAdjustment first, second;
    GetAdjustments(fType, reproduction, first, second);
    Adjust(first);
    Adjust(second);
    if (!reproduction)
        Compress();
    // Smoothing spreads offsets by up to four nodes, back into the centre just cleared. The
    // second, narrower protection restores neutral after it.
    ProtectNeutral(0.05, 0.2);
    Smooth(4);
    ProtectNeutral(0.025, 0.1);
    return fCorrected.data();
}

// Uses 25 patches per node by default, and is the build that also compresses chroma.
const double* CColorLUT::BuildStandard(int32_t n) { return Build(n, 25, false, false); }

// Defaults to 10 patches, so its planes follow the measurements more locally.
const double* CColorLUT::BuildRepro(int32_t n) { return Build(n, 10, true, false); }

// Stops after the plane fit, giving the patches' own correction without hue adjustments, smoothing
// or neutral protection.
const double* CColorLUT::BuildPlain(int32_t n) { return Build(n, 0, false, true); }

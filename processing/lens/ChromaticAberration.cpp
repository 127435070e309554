/*
 * Models a lens's radial displacement as one polynomial for each of three colour planes and
 * derives from it where a corrected pixel must read. The constructor fills sets_ from the lens's
 * coefficient table or from a DNG warp opcode; the table counts in per mille over a radius in
 * millimetres, while the opcode gives a plain factor. SelectChannelCoefficients brings both to one
 * form, on which PlaneModel and SourcePoint build. Other functions bound the shifts in pixels,
 * invert the warp, or find the zoom that keeps a distortion-corrected border filled.
 */
#include "processing/lens/ChromaticAberration.h"

#include "core/foundation/DebugManager.h"
#include "core/records/LensInfo.h"
#include "processing/lens/ChromaticAberrationPrivate.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int32_t kSensorFixedLens = 18;

int32_t DebugInt(const char* key, int32_t fallback)
{
    return gDebugManager != nullptr ? gDebugManager->GetInt(key, fallback) : fallback;
}

/// F(rho) = k1 + k2 rho + k3 rho^2 + k4 rho^3 + k5 rho^4.
double Polynomial(const double k[5], double rho)
{
    return k[0] + rho * (k[1] + rho * (k[2] + rho * (k[3] + rho * k[4])));
}

}  // namespace

// Returns the first usable opcode; an unusable one is logged and the search goes on. The pointer
// leads into the vector passed in and lasts no longer than it; the constructor searches its own
// copy, opcodes_.
const sDngOpcode* FindWarpOpcode(const std::vector<sDngOpcode>& opcodes)
{
    for (const sDngOpcode& op : opcodes) {
        if (op.fOpcodeId != sDngOpcode::kWarpRectilinear)
            continue;
        const size_t planes = op.fCoefficientSets.size();
        bool usable = planes == 1 || planes == 3;
        for (const std::vector<double>& set : op.fCoefficientSets) {
            // The size is tested first so that begin() + 4 stays within the set. Coefficients
            // after the fourth are not checked.
            if (set.size() < 4 || !std::all_of(set.begin(), set.begin() + 4, [](double v) { return std::isfinite(v); }))
                usable = false;
        }
        if (usable)
            return &op;
        DebugLog("CCorrectChromaticAberration() WarpRectilinear opcode with %zu planes ignored", planes);
    }
    return nullptr;
}

namespace {

void AddSet(tLensSet& set, const double add[5])
{
    for (size_t i = 0; i < 5; ++i)
        set[i] += add[i];
}

/// Half sides in mm (halving in integers), the shorter one and the radius step of the ten
/// samples between the shorter half side and the half diagonal.
void ZoomRadii(int32_t width, int32_t height, double pitchMeters, double& lo, double& step)
{
    // For 4000 x 3000 pixels at 5e-6 m the half sides are 10 and 7.5 mm and the half diagonal is
    // 12.5 mm, so lo is 7.5 and step is 5 / 9. Sample 9 then lands on the corner.
    const double a = (width / 2) * pitchMeters * 1000, b = (height / 2) * pitchMeters * 1000;
    lo = std::min(a, b);
    const double hi = std::max(a, b);
    step = (std::sqrt(hi * hi + lo * lo) - lo) / 9;
}

}  // namespace

CCorrectChromaticAberration::CCorrectChromaticAberration(int32_t sensorType, const CLensInfo* lens, int32_t flags,
                                                         int32_t shotCount, int32_t width, double pixelPitchMeters,
                                                         int32_t height, const std::vector<sDngOpcode>& opcodes)
    : opcodes_(opcodes)
{
    axisX_ = DebugInt("OptAxisX", 0);
    axisY_ = DebugInt("OptAxisY", 0);
    flags_ = flags;
    // Clamped before narrowing, as a count of 256 would otherwise wrap to 0.
    shotCount_ = uint8_t(std::clamp(shotCount, 0, 255));
    const sDngOpcode* warp = FindWarpOpcode(opcodes_);
    warpModel_ = warp != nullptr;
    active_ = (lens != nullptr && lens->HasCoefficients()) || warpModel_;
    if (!active_)
        return;
    // The negated comparison also rejects a pitch that is not a number.
    if ((flags & 7) == 0 || !(pixelPitchMeters > 0) || !std::isfinite(pixelPitchMeters) || width <= 0 ||
        height <= 0 || shotCount <= 0) {
        active_ = false;
        return;
    }
    // c stays zero under the warp model, so nothing of the lens's table mixes with the opcode's
    // coefficients.
    double c[kLensCoefficientCount] = {};
    if (!warpModel_ && lens != nullptr)
        lens->GetCoefficients(c);
    // Only the outer planes get lateral coefficients; plane 1 is the reference they are aligned
    // to.
    if (flags & 1) {
        std::copy(c, c + 5, sets_[0].begin());
        std::copy(c + 5, c + 10, sets_[2].begin());
    }
    // In micrometres: 5e-6 m gives 5, or 2.5 for 16 or 6 shots. Dividing by 1e6 gives metres
    // again, dividing by 1000 millimetres.
    pitch_ = pixelPitchMeters * 1000 * 1000;
    if (shotCount == 16 || shotCount == 6)
        pitch_ /= 2;
    cx_ = double(width / 2);
    cy_ = double(height / 2);
    if ((flags & 2) || (warpModel_ && (flags & 1))) {
        const int32_t w = 2 * int32_t(cx_), h = 2 * int32_t(cy_);
        if (IsDebugKeySet("OldDC")) {
            const double k1 = lens != nullptr ? lens->GetShiftedCoefficient(10, w, h, pitch_ / 1e6)
                                              : c[10] + OldDistortionOffset(w, h, c, pitch_ / 1e6);
            const double add[5] = {k1, c[11], c[12], c[13], c[14]};
            for (tLensSet& set : sets_)
                AddSet(set, add);
        } else if (warpModel_) {
            const std::vector<std::vector<double>>& planes = warp->fCoefficientSets;
            // The middle one of three planes is the reference, or else the only plane. Without
            // flag 1 the outer planes take its set too, so they move together and get no shift
            // against each other.
            const size_t reference = planes.size() == 3 ? 1 : 0;
            auto take = [&](size_t plane) {
                return tLensSet{planes[plane][0], planes[plane][1], planes[plane][2], planes[plane][3], 0};
            };
            sets_[1] = take(reference);
            if (planes.size() == 3 && (flags & 1)) {
                sets_[0] = take(0);
                sets_[2] = take(2);
            } else {
                sets_[0] = sets_[2] = sets_[1];
            }
        } else {
            double z = 1;
            const double k1 = lens != nullptr
                                  ? lens->GetDistortionZoom(w, h, z, sensorType == kSensorFixedLens, pitch_ / 1e6)
                                  : c[10];
            // With the zoom, output radius rho reads what z * rho read before, which puts a rising
            // power of z on the coefficients. Adding the result to the lateral sets lets a single
            // lookup per plane correct both errors.
            const double add[5] = {k1, c[11] * z * z, c[12] * z * z * z, c[13] * z * z * z * z,
                                   c[14] * z * z * z * z * z};
            for (tLensSet& set : sets_)
                AddSet(set, add);
        }
    }
    if (lens != nullptr)
        lens->GetIllumination(kIlluminationSamples, 100, illumination_.data());
}

CCorrectChromaticAberration::~CCorrectChromaticAberration() = default;

// An index outside the table gives the nearest end sample.
double CCorrectChromaticAberration::GetIllumination(int32_t index) const
{
    return illumination_[size_t(std::clamp(index, 0, kIlluminationSamples - 1))];
}

// Rescales the coefficients so that the polynomial takes a radius in pixels and gives a plain
// fraction. At a pitch of 5 the unit is 0.005 mm, so k = {2, 1, 0, 0, 0} becomes {0.002, 0.000005,
// 0, 0, 0}. At 1000 pixels, or 5 mm, both forms give 7 per mille. Warp coefficients pass
// unchanged.
std::array<double, 5> CCorrectChromaticAberration::SelectChannelCoefficients(int32_t plane, double& divisor,
                                                                             double& unit) const
{
    divisor = warpModel_ ? 1 : 1000;
    unit = warpModel_ ? 1 : pitch_ / 1000;
    const tLensSet& k = GetSet(plane);
    return {k[0] / divisor, k[1] * unit / divisor, k[2] * unit * unit / divisor, k[3] * unit * unit * unit / divisor,
            k[4] * unit * unit * unit * unit / divisor};
}

CCorrectChromaticAberration::sPlaneModel CCorrectChromaticAberration::PlaneModel(int32_t plane) const
{
    sPlaneModel m;
    double divisor = 0, unit = 0;
    const std::array<double, 5> K = SelectChannelCoefficients(plane, divisor, unit);
    std::copy(K.begin(), K.end(), m.K);
    const CTemplatePoint<double> c = GetCentre();
    m.cx = c.x;
    m.cy = c.y;
    // The model borrows this table, so it must not outlive this object or a change to the table.
    // Without a full table m.table keeps its default.
    const std::vector<double>& table = warpTables_[size_t(plane)];
    if (warpModel_ && table.size() == size_t(kWarpTableSize)) {
        const double reach = std::hypot(m.cx, m.cy);
        m.table = table.data();
        m.tableScale = reach > 0 ? kWarpTableSize / reach : 0;
    }
    return m;
}

CTemplatePoint<double> CCorrectChromaticAberration::SourcePoint(int32_t plane, double x, double y) const
{
    CTemplatePoint<double> p;
    PlaneModel(plane).Source(x, y, p.x, p.y);
    return p;
}

double CCorrectChromaticAberration::MaxAxisShift(const tLensSet& set, double half) const
{
    const double s = pitch_ / 1000;
    if (!(s > 0))
        return 0;
    // Sampled at every millimetre of radius; no sensor is a metre across.
    const double R = std::min(std::sqrt(cx_ * cx_ + cy_ * cy_) * s + 1, 1000.0), f = half * s;
    // Displacement along one axis, in micrometres. Beyond the half side f a point at radius r lies
    // at most f along the axis, so only f / r of the radial shift counts.
    auto component = [&](double r) {
        double w = std::fabs(r * Polynomial(set.data(), r));
        if (r > f && r > 0)
            w *= f / r;
        return w;
    };
    double t = 0;
    int32_t u = 0;
    for (int32_t r = 1; r <= R; ++r) {
        const double w = component(r);
        if (w > t) {
            t = w;
            u = r;
        }
    }
    const double A = component(u - 1);
    const double B = (u + 1 > f && u + 1 <= R) ? component(u + 1) : t;
    // The drop to the lower neighbour is added to the peak, since the true peak may lie between
    // samples. At a pitch of 5, a peak of 40 beside 35 and 38 gives (80 - 35) / 5 = 9 pixels
    // instead of 8.
    return (2 * t - std::min(A, B)) / pitch_;
}

int32_t CCorrectChromaticAberration::MaxShiftPixels(bool vertical) const
{
    double largest = 0;
    for (const tLensSet& set : sets_) {
        const double shift = MaxAxisShift(set, vertical ? cy_ : cx_);
        // A set whose shift is not finite is left out, as it could not be converted to an integer
        // below.
        if (std::isfinite(shift))
            largest = std::max(largest, shift);
    }
    // No shift reaches farther than across the image it is measured on.
    return int32_t(std::min(largest, 2 * (cx_ + cy_) + 8));
}

double CCorrectChromaticAberration::RadialDisplacement(const double k[5], double rho)
{
    return rho * Polynomial(k, rho);
}

double CCorrectChromaticAberration::WarpRadialFactor(const double kr[4], double t)
{
    const double t2 = t * t;
    return kr[0] + t2 * (kr[1] + t2 * (kr[2] + t2 * kr[3]));
}

// Finds t in 0 to 1 with t * WarpRadialFactor(kr, t) = y by the secant method, starting from the
// exact values at 0 and 1. For kr = {1, -0.1, 0, 0} and y = 0.5 the steps are 0.5556 and 0.5083,
// closing in on 0.5135.
double CCorrectChromaticAberration::InvertWarpRadius(const double kr[4], double y)
{
    double r0 = 0, y0 = 0, r1 = 1, y1 = kr[0] + kr[1] + kr[2] + kr[3];
    // Nearly equal values end the loop before the division by their difference. This also stops a
    // target beyond the value at 1: the clamp repeats radius 1, and 1 is returned.
    for (int32_t n = 1; std::fabs(y1 - y0) >= 1e-10; ++n) {
        const double r2 = std::clamp(r1 + (y - y1) * (r1 - r0) / (y1 - y0), 0.0, 1.0);
        r0 = r1;
        y0 = y1;
        r1 = r2;
        if (n >= 30)
            break;
        y1 = r2 * WarpRadialFactor(kr, r2);
    }
    return r1;
}

CTemplatePoint<double> CCorrectChromaticAberration::MakeWarpedPoint(int32_t width, int32_t height,
                                                                    const CXPoint& point, const double kr[4])
{
    // 64-bit values keep the squares below from overflowing.
    const int64_t cx = width / 2, cy = height / 2;
    const int64_t dx = point.x - cx, dy = point.y - cy;
    // N is the half diagonal divided by sqrt(2), each half squared and halved in integers.
    const double N2 = double(uint64_t(cx * cx) / 2 + uint64_t(cy * cy) / 2);
    // For 4000 x 3000, N2 is 3125000, so t2 reaches 2 at the corner. The point (3000, 1500) has t2
    // = 0.32; with kr = {1, -0.1, 0, 0}, g is 0.968 and the result is (2968, 1500).
    const double t2 = N2 > 0 ? double(dx * dx + dy * dy) / N2 : 0;
    const double g = kr[0] + t2 * (kr[1] + t2 * (kr[2] + t2 * kr[3]));
    return {double(cx) + double(dx) * g, double(cy) + double(dy) * g};
}

// Takes ten samples along one tile edge, g pixels from the centre and running from h to e, and
// finds the largest shift across it. g is centre minus edge, so its sign carries into the shift:
// at -2 per mille, an edge 1000 pixels left of the centre gives -2 and one as far right gives 2,
// both outward.
int32_t CCorrectChromaticAberration::EdgeShiftExtreme(bool outward, const double k[5], double s, double g, double h,
                                                      double e)
{
    const double gm = g * s;
    double D[10];
    for (int32_t i = 0; i < 10; ++i) {
        const double x = h * s + i * (e - h) * s / 9;
        D[i] = Polynomial(k, std::sqrt(x * x + gm * gm)) * gm;
    }
    double extreme = outward ? -1e4 : 1e4;
    int32_t j = 0;
    for (int32_t i = 0; i < 10; ++i) {
        if (outward ? D[i] > extreme : D[i] < extreme) {
            extreme = D[i];
            j = i;
        }
    }
    // The peak is extended by its distance to the closer neighbour, then rounded away from the
    // tile. With s = 0.005, an outward peak of 42 beside 40 and 37 gives (84 - 40) / 5 = 8.8, so
    // 9.
    const double N = j == 0   ? D[1]
                     : j == 9 ? D[8]
                              : (outward ? std::max(D[j - 1], D[j + 1]) : std::min(D[j - 1], D[j + 1]));
    const double v = (2 * extreme - N) / (s * 1000);
    return int32_t(outward ? std::ceil(v) : std::floor(v));
}

void CCorrectChromaticAberration::GetSourceMargins(const double c[15], bool distortion, double cx, double cy,
                                                   const CXRect& r, CXRect& m, double s)
{
    const double* sets[3] = {c, c + 5, c + 10};
    // The third set takes part only when distortion is corrected.
    const int32_t count = distortion ? 3 : 2;
    auto edge = [&](bool outward, double g, double h, double e) {
        int32_t best = 0;
        for (int32_t i = 0; i < count; ++i) {
            const int32_t v = EdgeShiftExtreme(outward, sets[i], s, g, h, e);
            // The first set replaces the initial 0, so a margin keeps its sign even when the reads
            // move inward.
            best = i == 0 ? v : outward ? std::max(best, v) : std::min(best, v);
        }
        return best;
    };
    m.left = edge(false, cx - r.left, cy - r.top, cy - r.bottom);
    m.top = edge(false, cy - r.top, cx - r.left, cx - r.right);
    m.right = edge(true, cx - r.right, cy - r.top, cy - r.bottom);
    m.bottom = edge(true, cy - r.bottom, cx - r.left, cx - r.right);
}

CXRect CCorrectChromaticAberration::ClipRectToBounds(const CXRect& area, const CXRect& bounds)
{
    return bounds.Contains(area) ? area : CXRect(area, bounds);
}

// Finds z such that output radius z * rho reads from source radius rho. Here q is 1000 times the
// radius read from z * rho, and z is multiplied by rho over that radius. For k = {20, 0, 0, 0, 0}
// and rho = 10, q is 9800, so z becomes 1.0204; the next q is 10000 and the loop ends.
double CCorrectChromaticAberration::DistortionZoomAtRadius(const double k[5], double rho)
{
    if (!(rho > 0))
        return 1;
    double z = 1, m = 1, previous = 1000;
    for (int32_t pass = 1; pass <= 50; ++pass) {
        z *= m;
        const double zr = z * rho;
        const double q = 1000 * rho - ((z * k[0] + (1 - z) * 1000) * rho + k[1] * zr * zr + k[2] * zr * zr * zr +
                                       k[3] * zr * zr * zr * zr + k[4] * zr * zr * zr * zr * zr);
        if (pass >= 2)
            previous = m;
        // A point that reads from the centre or beyond it has no zoom to find.
        if (!(q > 0))
            break;
        m = 1000 * rho / q;
        // Stops when the factor no longer falls, or is within 1e-5 of 1.
        if (!(m < previous) || std::fabs(m - 1) <= 1e-5)
            break;
    }
    return z;
}

double CCorrectChromaticAberration::CalculateDistortionZoom(int32_t width, int32_t height, const double c[15],
                                                            double& zoom, double pitchMeters)
{
    double lo = 0, step = 0;
    ZoomRadii(width, height, pitchMeters, lo, step);
    const double* k = c + 10;
    double z[10];
    double best = 1e7;
    zoom = 1e7;
    int32_t j = 0;
    for (int32_t i = 0; i < 10; ++i) {
        z[i] = DistortionZoomAtRadius(k, lo + i * step);
        if (z[i] < best) {
            best = zoom = z[i];
            j = i;
        }
    }
    // The minimum may lie between samples, so the zoom goes half the gap to the lower neighbour
    // further down: 0.980 beside 0.984 and 0.990 gives 0.978. At either end there is no pair of
    // neighbours and the sample stands.
    if (j >= 1 && j <= 8)
        zoom = best - 0.5 * (std::min(z[j - 1], z[j + 1]) - best);
    double forced = 0;
    if (gDebugManager != nullptr && gDebugManager->LookupValue("distZoom", forced)) {
        if (forced > 0)
            zoom = 1 / forced;
        else
            DebugLog("CCorrectChromaticAberration::CalculateDistortionZoom() \"distZoom\" %g ignored", forced);
    }
    if (IsDebugKeySet("logDistZoom"))
        DebugTrace("Distortion Correction Zoom = %f\n", 1 / zoom);
    // The first coefficient once the zoom is folded in: 5 at a zoom of 0.978 gives 4.89 + 22 =
    // 26.89. The caller must scale the higher ones by powers of the zoom, as the constructor does.
    return c[10] * zoom + (1 - zoom) * 1000;
}

double CCorrectChromaticAberration::OldDistortionOffset(int32_t width, int32_t height, const double c[15],
                                                        double pitchMeters)
{
    double sR = 0, sB = 0;
    for (int32_t i = 0; i < 5; ++i) {
        sR += c[i];
        sB += c[5 + i];
    }
    double k[5] = {c[10], c[11], c[12], c[13], c[14]};
    // The lateral set with the lower sum joins the distortion if that sum is negative, so the
    // offset also covers the plane that is shifted most that way.
    if (sB > sR && sR < 0) {
        for (int32_t i = 0; i < 5; ++i)
            k[i] += c[i];
    } else if (sB <= sR && sB < 0) {
        for (int32_t i = 0; i < 5; ++i)
            k[i] += c[5 + i];
    }
    const double b0 = k[0];
    double lo = 0, step = 0;
    ZoomRadii(width, height, pitchMeters, lo, step);
    if (!(lo > 0))
        return 0;
    double C = 99999999999.0;
    int32_t j = 0;
    for (int32_t i = 0; i < 10; ++i) {
        const double rho = lo + i * step;
        const double K = rho * Polynomial(k, rho);
        // Setting the polynomial to zero at the first sample, then at any later one that falls
        // below, leaves no sample negative. Values of 4, 2 and 3 become 0, -2 and -1, then 2, 0
        // and 1: a net offset of -2.
        if (K < C) {
            k[0] -= K / rho;
            C = rho * Polynomial(k, rho);
            j = i;
        }
    }
    // Half the smaller neighbour is added for a dip between samples; in that example 0.5, making
    // the offset -1.5.
    if (j >= 1 && j <= 8)
        k[0] += 0.5 * std::min(Polynomial(k, lo + (j + 1) * step), Polynomial(k, lo + (j - 1) * step));
    return k[0] - b0;
}

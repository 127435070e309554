/*
 * Lays a regular grid of nodes over a sensor, fills each from a tilt/shift lens model with colour
 * displacement, distortion and gain, and corrects previews from them. Constructing a correction
 * takes gGridLock, gathers the lens inputs in a fresh grid, rebuilds the shared cached grid if
 * those inputs differ, then copies the nodes back and turns that private copy to the image's
 * orientation. The cache itself stays unrotated, so one build can serve several orientations. The
 * model is evaluated in millimetres with y up, while nodes hold sensor pixels with y down, so the
 * build converts scale and sign. Later queries and corrections read the object's own copy.
 */
#include "processing/lens/LensCorrection.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/records/LensInfo.h"
#include "processing/lens/ProcessLock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>

namespace {

// Slightly below pi / 2, so the cosine of a clamped rotation stays above zero.
constexpr double kRotationLimit = 1.570796;
constexpr double kDegreesPerRadian = 57.29579143313326;
constexpr double kRelativeTolerance = 1e-5;
// Below this radius (mm) a point is the optical centre: no direction, no displacement.
constexpr double kCentreRadius = 1e-9;
constexpr int32_t kMaxCropSteps = 30;
// In sensor pixels, the least inward displacement given to the outer nodes.
constexpr float kInwards = 0.0001f;

CProcessLock gGridLock;
std::unique_ptr<sLensGrid> gCachedGrid;  // guarded by gGridLock
// Atomic, so GetLensGridBuilds can read it without taking gGridLock.
std::atomic<int64_t> gBuilds{0};

// The tolerance is relative to a. When a is 0 it vanishes, so any non-zero b counts as different
// while two zeros count as equal.
bool Differs(double a, double b) { return std::fabs(b - a) > kRelativeTolerance * std::fabs(a); }

bool LensGridDiffers(const sLensGrid& a, const sLensGrid& b)
{
    if (IsDebugKeySet("LCRedComp") || IsDebugKeySet("LCBlueComp") || IsDebugKeySet("LCNoHTSCache"))
        return true;
    // Block 10 holds the lens row for position 0, because InitLensGrid stores row j at index j +
    // 10.
    for (size_t i = 0; i < a.blocks[10].size(); ++i) {
        if (Differs(a.blocks[10][i], b.blocks[10][i]))
            return true;
    }
    // A newly made cache has spacing 0 and size 0, so it differs from a real grid and the first
    // construction builds.
    return a.spacing != b.spacing || a.width != b.width || a.height != b.height || Differs(a.tilt, b.tilt) ||
           Differs(a.shift, b.shift) || Differs(a.rotation, b.rotation) || Differs(a.fourth, b.fourth);
}

void ReadLensGridDebugKeys(sLensGrid& grid)
{
    sTiltShiftModel& m = grid.model;
    m.mark = IsDebugKeySet("LCMark");
    if (gDebugManager != nullptr) {
        gDebugManager->LookupInt("LCRedComp", m.redPercent);
        gDebugManager->LookupInt("LCBlueComp", m.bluePercent);
    }
    // One flag lets EvaluateTiltShiftModel skip all debug steps with a single test per point.
    m.anyDebug = m.mark || m.redPercent != 0 || m.bluePercent != 0;
    grid.noScale = IsDebugKeySet("LCNoScale");
}

/// The positions along an edge of length (mm) that the frame search samples: both ends, then
/// every g up to the first multiple not below length - g/2.
std::vector<double> EdgeSamples(double length, double g)
{
    std::vector<double> samples = {0, length};
    // Written as a negation so that a NaN step also returns just the two ends.
    if (!(g > 0))
        return samples;
    for (int32_t i = 1; i < 100000; ++i) {
        samples.push_back(i * g);
        // With length 10 and g 4 the samples are 0, 10, 4, 8, since 8 reaches 10 - 2. With length
        // 11 the loop goes on to 12, so the last sample can lie up to g / 2 past the edge.
        if (i * g >= length - g / 2)
            break;
    }
    return samples;
}

// Corners in mm on the model's axes, so y1 is the upper edge. scale is the frame's width over the
// sensor's.
struct sCropFrame {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0, scale = 1;
};

// The largest frame whose corrected edges stay inside the sensor, at the sensor's aspect.
sCropFrame FindCropRect(const sLensGrid& grid)
{
    const sTiltShiftModel& model = grid.model;
    const double w = grid.width * grid.pitch, h = grid.height * grid.pitch, g = grid.spacing * grid.pitch;
    // Only distortion shapes the frame, so the colour and gain steps of the model are skipped. The
    // model must already be set up.
    auto d = [&](double x, double y) { return EvaluateTiltShiftModel(model, x, y, true); };
    const std::vector<double> alongY = EdgeSamples(h, g), alongX = EdgeSamples(w, g);

    // An edge sample with the extreme displacement; ties keep the first.
    auto extreme = [&](const std::vector<double>& samples, bool largest, auto&& value, double& at) {
        // Starting at infinity makes the first sample win, which also sets at.
        double best = largest ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        for (double s : samples) {
            const double v = value(s);
            if (largest ? v > best : v < best) {
                best = v;
                at = s;
            }
        }
        return best;
    };
    // Moves a coordinate until the residual lies in its band; a residual on the wrong side
    // is halved, one on the near side taken whole.
    auto settle = [](double& c, auto&& residual, bool positiveBand) {
        // The residual is measured before the move, so a passing value still shifts c once more:
        // in the positive band, 0.008 moves it by 0.004 and then ends the loop. The step limit
        // ends a search that does not converge.
        for (int32_t i = 0; i < kMaxCropSteps; ++i) {
            const double r = residual(c);
            if (positiveBand)
                c -= r > 0 ? r / 2 : r;
            else
                c -= r < 0 ? r / 2 : r;
            if (positiveBand ? (r >= 0 && r <= 0.01) : (r >= -0.01 && r <= 0))
                break;
        }
    };

    sCropFrame f;
    double at = 0;
    // The corrected left edge samples at x + dx, so the most negative dx reaches furthest out. If
    // that is -0.3 mm, the edge starts at 0.3 and is then refined at that same y until x + dx lies
    // between 0 and 0.01.
    f.x0 = -extreme(alongY, false, [&](double y) { return d(0, y).distortionDx; }, at);
    const double leftY = at;
    settle(f.x0, [&](double x) { return x + d(x, leftY).distortionDx; }, true);

    // y runs up, so the top edge is at h. Here the band is just below zero, which keeps y + dy at
    // or under h.
    f.y1 = h - extreme(alongX, true, [&](double x) { return d(x, h).distortionDy; }, at);
    const double topX = at;
    settle(f.y1, [&](double y) { return y + d(topX, y).distortionDy - h; }, false);

    f.x1 = w - extreme(alongY, true, [&](double y) { return d(w, y).distortionDx; }, at);
    const double rightY = at;
    settle(f.x1, [&](double x) { return x + d(x, rightY).distortionDx - w; }, false);

    f.y0 = -extreme(alongX, false, [&](double x) { return d(x, 0).distortionDy; }, at);
    const double bottomX = at;
    settle(f.y0, [&](double y) { return y + d(bottomX, y).distortionDy; }, true);

    const double fw = f.x1 - f.x0, fh = f.y1 - f.y0, aspect = w / h;
    // A collapsed or NaN frame falls back to the whole sensor at scale 1, so the distortion is
    // applied without any frame filling.
    if (!(fw > 0 && fh > 0)) {
        f = {0, 0, w, h, 1};
        return f;
    }
    // Trims the side that is too long equally at both ends. With aspect 4/3, a 44 x 30 frame may
    // be only 40 wide, so it loses 2 on the left and 2 on the right. Afterwards one scale fits
    // both axes.
    if (fw > fh * aspect) {
        const double excess = (fw - fh * aspect) / 2;
        f.x0 += excess;
        f.x1 -= excess;
    } else {
        const double excess = (fh - fw / aspect) / 2;
        f.y0 += excess;
        f.y1 -= excess;
    }
    f.scale = (f.x1 - f.x0) / w;
    return f;
}

// Fills only the inputs of a grid. Nodes, model and bounds come later from UpdateLensGridCache.
void InitLensGrid(sLensGrid& grid, const CLensInfo& lens, int32_t width, int32_t height, double pitchMeters,
                  uint16_t spacing)
{
    grid.border = 1;
    grid.hasTiltShift = lens.GetTiltShift(grid.shift, grid.tilt, grid.rotation, grid.fourth);
    // Rows -10 to 10 land in blocks 0 to 20. std::copy does not check the target, so
    // kLensCoefficientCount must not exceed the 20 values of a block.
    for (int32_t j = -10; j <= 10; ++j) {
        const std::array<double, kLensCoefficientCount>& row = lens.GetPositionRow(j);
        std::copy(row.begin(), row.end(), grid.blocks[size_t(j + 10)].begin());
    }
    lens.GetIlluminationFloats(grid.gain.data());
    grid.pitch = pitchMeters * 1000;
    grid.spacing = spacing;
    // Stored with the longer side as width whatever the order of the arguments; RotateLensGrid may
    // swap the sides later.
    grid.width = std::max(width, height);
    grid.height = std::min(width, height);
}

// Leaves grid with nodes that match its inputs, building only if the cache holds others. The
// caller must hold gGridLock, since the cache is shared.
void UpdateLensGridCache(sLensGrid& cache, sLensGrid& grid)
{
    if (LensGridDiffers(cache, grid)) {
        // All inputs are copied before the build, because BuildLensGrid reads them from the grid
        // it fills.
        cache.blocks = grid.blocks;
        cache.gain = grid.gain;
        cache.pitch = grid.pitch;
        cache.hasTiltShift = grid.hasTiltShift;
        cache.tilt = grid.tilt;
        cache.shift = grid.shift;
        cache.rotation = grid.rotation;
        cache.fourth = grid.fourth;
        cache.spacing = grid.spacing;
        cache.width = grid.width;
        cache.height = grid.height;
        BuildLensGrid(cache);
    }
    // These are deep copies, so the caller can rotate its grid without disturbing the cache.
    grid.nodes = cache.nodes;
    grid.model = cache.model;
    grid.noScale = cache.noScale;
    grid.columns = cache.columns;
    grid.rows = cache.rows;
    grid.distortionBounds = cache.distortionBounds;
    grid.chromaticBounds = cache.chromaticBounds;
}

// Rounds outwards so the whole-number rectangle encloses the values: -1.2 to 2.1 becomes -2 to 3.
CXRect BoundsOf(double minX, double minY, double maxX, double maxY)
{
    return CXRect(int(std::floor(minX)), int(std::floor(minY)), int(std::ceil(maxX)), int(std::ceil(maxY)));
}

}  // namespace

// Both ends are included as node indices. A width of 100 at spacing 16 gives ceil(6.25) + 1 = 8,
// so the columns run from -1 to 8, ten in all.
CXRect sLensGrid::NodeRect() const
{
    // Avoids the division by zero and leaves a single node position.
    if (spacing == 0)
        return CXRect(-border, -border, -border, -border);
    return CXRect(-border, -border, int32_t(std::ceil(float(width) / float(spacing))) + border,
                  int32_t(std::ceil(float(height) / float(spacing))) + border);
}

sGridSpacing ComputeGridSpacing(int32_t sensorWidth, int32_t sensorHeight, int32_t outputWidth, int32_t outputHeight)
{
    // A sensor side of 8000 and an output side of 2000 give 4 pixels per output pixel, and
    // doubling 4 gives spacing 16. A ratio of 3 becomes 24, and one of 40 becomes 20.
    sGridSpacing s;
    const int32_t output = std::max(outputWidth, outputHeight);
    // An output larger than the sensor has at least one sensor pixel per output pixel.
    s.pixelsPerOutput = output > 0 ? std::max(1, std::max(sensorWidth, sensorHeight) / output) : 1;
    s.spacing = s.pixelsPerOutput;
    // Doubling a value below 16 stops at 30 or less and halving one above 32 stops at 16 or more,
    // so the loops never undo each other and spacing ends between 16 and 32.
    while (s.spacing < 16)
        s.spacing *= 2;
    while (s.spacing > 32)
        s.spacing /= 2;
    return s;
}

void SetTiltShiftModel(sTiltShiftModel& model, double tilt, double shift, double rotation, double widthMm,
                       double heightMm)
{
    model.rotation = std::clamp(rotation, -kRotationLimit, kRotationLimit);
    model.tilt = tilt;
    // The signed distance by which the optical centre moves from the middle of the sensor, along
    // the direction given by the rotation.
    const double d = std::tan(tilt) * model.pivot - shift;
    model.centreX = widthMm / 2 + d * std::sin(model.rotation);
    model.centreY = heightMm / 2 + d * std::cos(model.rotation);
    double dy = model.centreY - heightMm / 2;
    // Without tilt and shift, d is 0 and the slope would be 0 / 0. The small stand-off makes it 0
    // / 1e-8 = 0, a level line through the centre.
    if (std::fabs(dy) < 1e-8)
        dy = dy < 0 ? -1e-8 : 1e-8;
    // The line through the optical centre at right angles to the direction it was moved in.
    // EvaluateTiltShiftModel uses it to tell the two sides of the tilt apart.
    model.slope = (widthMm / 2 - model.centreX) / dy;
    model.intercept = model.centreY - model.slope * model.centreX;
    model.sinTilt = std::sin(tilt);
    model.cosTilt = std::cos(tilt);
}

sTiltShiftSample EvaluateTiltShiftModel(const sTiltShiftModel& m, double x, double y, bool distortionOnly)
{
    sTiltShiftSample out;
    // Points from the sample towards the optical centre.
    const double fx = m.centreX - x, fy = m.centreY - y;
    const double r = std::sqrt(fx * fx + fy * fy);
    const double a = r < kCentreRadius ? 0 : std::atan(fx / fy);
    // The share of the tilt seen in this direction: the full tilt along the rotation direction and
    // none at right angles to it. atan folds opposite directions together, so the sign is taken
    // from side below.
    const double effective = std::atan(std::cos(a - m.rotation) * m.sinTilt / m.cosTilt);
    const double side = (y - (m.slope * x + m.intercept)) * m.tilt < 0 ? -1 : 1;
    // Maps degrees to a block position with 10 as zero tilt. An angle of 2.5 degrees gives 12.5 on
    // the positive side, halfway between blocks 12 and 13, and 7.5 on the negative side. Larger
    // angles are held at the end blocks.
    const double p = std::clamp(std::fabs(effective) * kDegreesPerRadian * side + 10, 0.0, 20.0);
    const int32_t u = int32_t(p);
    const double t = p - u;
    const std::array<double, 20>& lo = m.blocks[size_t(u)];
    // At position 20 there is no next block; t is 0 there, so the last block simply stands for
    // both.
    const std::array<double, 20>& hi = m.blocks[size_t(std::min(u + 1, 20))];
    // Blends five coefficients between the two blocks and sums them with r to r^5. There is no
    // constant term, so the displacement fades to zero at the centre. first selects the group: 0
    // red, 5 blue, 10 distortion.
    auto displacement = [&](int32_t first, double& dx, double& dy) {
        if (r < kCentreRadius) {
            dx = dy = 0;
            return;
        }
        double sum = 0, power = 1;
        for (int32_t k = 0; k < 5; ++k) {
            power *= r;
            sum += (lo[size_t(first + k)] + t * (hi[size_t(first + k)] - lo[size_t(first + k)])) * power;
        }
        const double D = sum / 1000;
        // Amounts to fx * D / r rounded to float: a step of length D along the line to the centre,
        // inwards when D is positive.
        dx = float(x - (x - fx * D / r));
        dy = float(y - (y - fy * D / r));
    };
    displacement(10, out.distortionDx, out.distortionDy);
    if (distortionOnly)
        return out;
    displacement(0, out.redDx, out.redDy);
    displacement(5, out.blueDx, out.blueDy);
    // The curve has 100 samples per mm of radius, so 12.345 mm reads sample 1234. From 44.99 mm
    // outwards the last sample is used.
    const int32_t sample = int32_t(std::min(r * 100, double(kLensGainSamples - 1)));
    out.gainMinus1 = double(m.gain[size_t(sample)]) - 1;
    if (m.anyDebug) {
        if (m.mark) {
            auto near = [&](double px, double py, double radius) { return std::hypot(x - px, y - py) <= radius; };
            if (near(24.528, 18.396, 0.5))
                out.gainMinus1 += -0.9;
            if (near(24.528, 29.4336, 0.25))
                out.gainMinus1 += 100.9;
            // Darkens thin bands where the position has just passed a whole block. Points held at
            // position 0 also have t = 0, and the first test keeps them from being marked.
            if (p > 0.0001 && t < 0.09)
                out.gainMinus1 += -0.9;
        }
        // 50 halves the displacement and 100 keeps it. 0 means the key is not in effect, so it
        // cannot be used to switch the colour off.
        if (m.redPercent != 0) {
            out.redDx *= m.redPercent / 100.0;
            out.redDy *= m.redPercent / 100.0;
        }
        if (m.bluePercent != 0) {
            out.blueDx *= m.bluePercent / 100.0;
            out.blueDy *= m.bluePercent / 100.0;
        }
    }
    return out;
}

void BuildLensGrid(sLensGrid& grid)
{
    ++gBuilds;
    // The order matters: the model needs its debug values, gain, blocks and geometry before
    // FindCropRect evaluates it, and the node loop needs the resulting frame.
    ReadLensGridDebugKeys(grid);
    grid.model.gain = grid.gain;
    grid.model.blocks = grid.blocks;
    const double pitch = grid.pitch;
    SetTiltShiftModel(grid.model, grid.tilt, grid.shift, grid.rotation, grid.width * pitch, grid.height * pitch);
    const sCropFrame frame = FindCropRect(grid);

    const CXRect rect = grid.NodeRect();
    // The node rectangle includes its last index, hence the + 1.
    grid.columns = rect.right - rect.left + 1;
    grid.rows = rect.bottom - rect.top + 1;
    grid.nodes.assign(size_t(grid.columns) * size_t(grid.rows), sLensGridNode{});
    const double step = grid.spacing * pitch;
    const double inf = std::numeric_limits<double>::infinity();
    double dMin[2] = {inf, inf}, dMax[2] = {-inf, -inf}, cMin[2] = {inf, inf}, cMax[2] = {-inf, -inf};
    for (int32_t ri = 0; ri < grid.rows; ++ri) {
        const int32_t r = rect.top + ri;
        for (int32_t ci = 0; ci < grid.columns; ++ci) {
            const int32_t c = rect.left + ci;
            // Rows count downwards from the top edge while y runs up from the bottom, so row 0
            // lies at the full height and row -1 above it.
            const double x = c * step, y = (grid.height - r * grid.spacing) * pitch;
            const sTiltShiftSample s = EvaluateTiltShiftModel(grid.model, x, y, false);
            double ddx = s.distortionDx, ddy = s.distortionDy;
            if (!grid.noScale) {
                // Maps the node into the crop frame, so the corrected image fills the output. The
                // stored displacement must also carry the move itself: with x0 0.3, scale 0.98 and
                // x 10, xs is 10.1 and 0.1 is added to the distortion found there.
                const double xs = frame.x0 + frame.scale * c * step, ys = frame.y1 - frame.scale * r * step;
                const sTiltShiftSample ds = EvaluateTiltShiftModel(grid.model, xs, ys, true);
                ddx = ds.distortionDx + (xs - x);
                ddy = ds.distortionDy + (ys - y);
            }
            sLensGridNode& n = grid.At(ci, ri);
            n.redDx = float(s.redDx / pitch);
            // Dividing by the pitch turns mm into sensor pixels, and the sign flips because node y
            // runs down.
            n.redDy = float(-s.redDy / pitch);
            n.blueDx = float(s.blueDx / pitch);
            n.blueDy = float(-s.blueDy / pitch);
            n.distortionDx = float(ddx / pitch);
            n.distortionDy = float(-ddy / pitch);
            n.gainMinus1 = float(s.gainMinus1);
            // The bounds are gathered here, before the outer ring is pushed inwards below.
            dMin[0] = std::min(dMin[0], double(n.distortionDx));
            dMax[0] = std::max(dMax[0], double(n.distortionDx));
            dMin[1] = std::min(dMin[1], double(n.distortionDy));
            dMax[1] = std::max(dMax[1], double(n.distortionDy));
            // Red and blue share one pair of limits, so the chromatic bounds cover the reach of
            // either colour.
            for (float v : {n.redDx, n.blueDx}) {
                cMin[0] = std::min(cMin[0], double(v));
                cMax[0] = std::max(cMax[0], double(v));
            }
            for (float v : {n.redDy, n.blueDy}) {
                cMin[1] = std::min(cMin[1], double(v));
                cMax[1] = std::max(cMax[1], double(v));
            }
        }
    }
    // The outer ring points inwards, so no corrected edge samples outside the sensor.
    const int32_t ring = grid.border + 1;
    for (int32_t ri = 0; ri < grid.rows; ++ri) {
        for (int32_t ci = 0; ci < grid.columns; ++ci) {
            sLensGridNode& n = grid.At(ci, ri);
            // Node y runs down, so inwards is positive at the top and negative at the bottom.
            // Displacements that already point further inwards are kept.
            if (ri < ring)
                n.distortionDy = std::max(n.distortionDy, kInwards);
            if (ri >= grid.rows - ring)
                n.distortionDy = std::min(n.distortionDy, -kInwards);
            if (ci < ring)
                n.distortionDx = std::max(n.distortionDx, kInwards);
            if (ci >= grid.columns - ring)
                n.distortionDx = std::min(n.distortionDx, -kInwards);
        }
    }
    grid.distortionBounds = BoundsOf(dMin[0], dMin[1], dMax[0], dMax[1]);
    grid.chromaticBounds = BoundsOf(cMin[0], cMin[1], cMax[0], cMax[1]);
}

// Expects a normalised angle; anything but 90, 180 or 270 returns the bounds as they are.
CXRect RotateBoundsRect(const CXRect& b, int32_t angle)
{
    // The same turn as the displacements: 90 maps (dx, dy) to (-dy, dx), 270 to (dy, -dx).
    switch (angle) {
    case 90:
        // The new dx is -dy, so its minimum comes from the old bottom. Left -1, top -2, right 3,
        // bottom 4 becomes -4, -1, 2, 3.
        return CXRect(-b.bottom, b.left, -b.top, b.right);
    case 180:
        return CXRect(-b.right, -b.bottom, -b.left, -b.top);
    case 270:
        return CXRect(b.top, -b.right, b.bottom, -b.left);
    default:
        return b;
    }
}

void RotateLensGrid(sLensGrid& grid, int32_t angle)
{
    // Brings negative angles into range, so -90 becomes 270. Angles that are not quarter turns
    // leave the grid untouched.
    angle = ((angle % 360) + 360) % 360;
    if (angle != 90 && angle != 180 && angle != 270)
        return;
    const int32_t columns = grid.columns, rows = grid.rows;
    std::vector<sLensGridNode> turned(grid.nodes.size());
    const bool quarter = angle != 180;
    // A quarter turn makes the old rows into columns, so the new row length is needed to place the
    // nodes.
    const int32_t newColumns = quarter ? rows : columns;
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < columns; ++c) {
            sLensGridNode n = grid.At(c, r);
            int32_t nc = 0, nr = 0;
            auto turn = [&](float& dx, float& dy) {
                const float x = dx, y = dy;
                if (angle == 90) {
                    dx = -y;
                    dy = x;
                } else if (angle == 180) {
                    dx = -x;
                    dy = -y;
                } else {
                    dx = y;
                    dy = -x;
                }
            };
            turn(n.redDx, n.redDy);
            turn(n.distortionDx, n.distortionDy);
            turn(n.blueDx, n.blueDy);
            // Clockwise: the first node of the top row moves to the right end of the top row.
            if (angle == 90) {
                nc = rows - 1 - r;
                nr = c;
            } else if (angle == 180) {
                nc = columns - 1 - c;
                nr = rows - 1 - r;
            } else {
                nc = r;
                nr = columns - 1 - c;
            }
            turned[size_t(nr) * size_t(newColumns) + size_t(nc)] = n;
        }
    }
    grid.nodes = std::move(turned);
    if (quarter) {
        // The node counts and the sensor size swap together, so width can be the smaller side from
        // here on. The model is not turned and keeps the unrotated axes.
        std::swap(grid.columns, grid.rows);
        std::swap(grid.width, grid.height);
    }
    grid.distortionBounds = RotateBoundsRect(grid.distortionBounds, angle);
    grid.chromaticBounds = RotateBoundsRect(grid.chromaticBounds, angle);
}

CLensCorrection::CLensCorrection(int32_t sensorType, const CLensInfo* lens, int32_t flags, int32_t outputWidth,
                                 int32_t outputHeight, int32_t orientation, int32_t shotCount)
    : flags_(flags)
{
    // Held for the whole construction, because comparing, rebuilding and copying the cache must
    // happen as one step.
    CMutexProtector lock(gGridLock.Get());
    int32_t width = GetSensorWidth(sensorType), height = GetSensorHeight(sensorType);
    double pitch = GetSensorPixelPitchMeters(sensorType);
    if (shotCount > 4) {
        // Twice the pixels at half the pitch keep the sensor's size in mm, so the model sees the
        // same geometry.
        width *= 2;
        height *= 2;
        pitch /= 2;
    }
    const sGridSpacing spacing = ComputeGridSpacing(width, height, outputWidth, outputHeight);
    // Node steps per output pixel: 4 sensor pixels per output pixel at spacing 16 give 0.25. It is
    // set before the early return, so it is valid even without a grid.
    scale_ = double(spacing.pixelsPerOutput) / spacing.spacing;
    // A sensor outside the catalogue has no size to lay a grid over.
    if (lens == nullptr || width <= 0 || height <= 0 || !(pitch > 0))
        return;
    if (!gCachedGrid)
        gCachedGrid = std::make_unique<sLensGrid>();
    grid_ = std::make_unique<sLensGrid>();
    InitLensGrid(*grid_, *lens, width, height, pitch, uint16_t(spacing.spacing));
    UpdateLensGridCache(*gCachedGrid, *grid_);
    // Turns the private copy only. Adding 360 keeps the angle positive: orientation 0 on a sensor
    // mounted at 90 gives 270.
    RotateLensGrid(*grid_, (orientation - GetSensorRotation(sensorType) + 360) % 360);
}

CLensCorrection::CLensCorrection(std::unique_ptr<sLensGrid> grid, int32_t flags, double scale)
    : scale_(scale), flags_(flags), grid_(std::move(grid))
{
}

CLensCorrection::~CLensCorrection() = default;

CXRect CLensCorrection::GetEdgeBounds(const CXRect& rect) const
{
    if (!grid_ || grid_->nodes.empty() || grid_->spacing == 0)
        return CXRect();
    const sLensGrid& g = *grid_;
    const double n = g.spacing;
    const int32_t c0 = std::max(0, int32_t(std::floor(rect.left / n)) + g.border);
    const int32_t c1 = std::clamp(int32_t(std::ceil(rect.right / n)) + g.border, c0, g.columns - 1);
    const int32_t r0 = std::max(0, int32_t(std::floor(rect.top / n)) + g.border);
    const int32_t r1 = std::clamp(int32_t(std::ceil(rect.bottom / n)) + g.border, r0, g.rows - 1);
    if (c0 >= g.columns || r0 >= g.rows)
        return CXRect();
    const double inf = std::numeric_limits<double>::infinity();
    double top = inf, bottom = -inf, left = inf, right = -inf;
    // Looks only at the two node rows nearest each horizontal edge, taking the furthest upward
    // reach for the top and the furthest downward reach for the bottom. The loop below does the
    // same for left and right.
    for (int32_t c = c0; c <= c1; ++c) {
        for (int32_t r = r0; r <= std::min(r0 + 1, r1); ++r)
            top = std::min(top, double(g.At(c, r).distortionDy));
        for (int32_t r = std::max(r1 - 1, r0); r <= r1; ++r)
            bottom = std::max(bottom, double(g.At(c, r).distortionDy));
    }
    for (int32_t r = r0; r <= r1; ++r) {
        for (int32_t c = c0; c <= std::min(c0 + 1, c1); ++c)
            left = std::min(left, double(g.At(c, r).distortionDx));
        for (int32_t c = std::max(c1 - 1, c0); c <= c1; ++c)
            right = std::max(right, double(g.At(c, r).distortionDx));
    }
    auto whole = [](double v) { return int32_t(std::trunc(v + 0.001)); };
    return CXRect(whole(std::floor(left)), whole(std::floor(top)), whole(std::ceil(right)), whole(std::ceil(bottom)));
}

CXRect CLensCorrection::GetDisplacementBounds(const CXRect& rect) const
{
    if (!grid_ || grid_->nodes.empty() || grid_->spacing == 0)
        return CXRect();
    const sLensGrid& g = *grid_;
    const double n = g.spacing;
    // Unlike GetEdgeBounds, the start is also held inside the grid, so a rectangle beyond it takes
    // the values of the nearest edge nodes instead of an empty result.
    const int32_t c0 = std::clamp(int32_t(std::floor(rect.left / n)) + g.border, 0, g.columns - 1);
    const int32_t c1 = std::clamp(int32_t(std::ceil(rect.right / n)) + g.border, c0, g.columns - 1);
    const int32_t r0 = std::clamp(int32_t(std::floor(rect.top / n)) + g.border, 0, g.rows - 1);
    const int32_t r1 = std::clamp(int32_t(std::ceil(rect.bottom / n)) + g.border, r0, g.rows - 1);
    const double inf = std::numeric_limits<double>::infinity();
    double minX = inf, minY = inf, maxX = -inf, maxY = -inf;
    for (int32_t r = r0; r <= r1; ++r) {
        for (int32_t c = c0; c <= c1; ++c) {
            const sLensGridNode& node = g.At(c, r);
            minX = std::min(minX, double(node.distortionDx));
            maxX = std::max(maxX, double(node.distortionDx));
            minY = std::min(minY, double(node.distortionDy));
            maxY = std::max(maxY, double(node.distortionDy));
        }
    }
    auto whole = [](double v) { return int32_t(std::trunc(v + 0.001)); };
    return CXRect(whole(std::floor(minX)), whole(std::floor(minY)), whole(std::ceil(maxX)), whole(std::ceil(maxY)));
}

void CLensCorrection::CorrectPreview(uint16_t* image, int32_t width, int32_t height, int32_t flags,
                                     double amountPercent) const
{
    CMutexProtector lock(gGridLock.Get());
    if (!grid_ || grid_->nodes.empty() || image == nullptr || width <= 0 || height <= 0)
        return;
    const sLensGrid& g = *grid_;
    const size_t pixels = size_t(width) * size_t(height);
    // The node of a pixel, counted from the node of pixel (0, 0) and held inside the nodes.
    auto node = [&](int32_t x, int32_t y) -> const sLensGridNode& {
        // With scale_ 0.25, pixel 9 falls at 2.25, which is node 2, and the border shifts that to
        // column 3.
        const int32_t c = std::clamp(int32_t(std::floor(x * scale_)) + g.border, 0, g.columns - 1);
        const int32_t r = std::clamp(int32_t(std::floor(y * scale_)) + g.border, 0, g.rows - 1);
        return g.At(c, r);
    };
    // Gain comes first, on pixels still in their undisplaced positions; the distortion step then
    // resamples the corrected values. The flags tested are the argument's, not those given at
    // construction.
    if (flags & 4) {
        // At 50 percent a stored gain of 0.4 gives a factor of 1.2.
        const double a = amountPercent / 100;
        uint16_t* p = image;
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x, p += 3) {
                const double factor = 1 + a * node(x, y).gainMinus1;
                // Conversion to uint16_t truncates, so the upper limit of 65535.9 still yields
                // 65535. The lower limit catches a negative factor.
                for (int32_t k = 0; k < 3; ++k)
                    p[k] = uint16_t(std::clamp(p[k] * factor, 0.0, 65535.9));
            }
        }
    }
    if (flags & 2) {
        // Each output pixel reads neighbours that may already have been overwritten, so sampling
        // needs an untouched copy.
        std::vector<uint16_t> copy;
        try {
            copy.assign(image, image + pixels * 3);
        } catch (const std::bad_alloc&) {
            DebugLog("Error! CLensCorrection::CorrectPreview() no memory for a copy of %d x %d", width, height);
            // The image keeps the gain already applied and goes without distortion correction.
            return;
        }
        // Node displacements are in sensor pixels. Spacing 16 and scale_ 0.25 mean 4 sensor pixels
        // per preview pixel, so a displacement of 8 moves the sample by 2.
        const double toPreview = 1 / (g.spacing * scale_);
        // At width 100 the limit is 98.999, so ix is at most 98 and its right neighbour exists. A
        // side of one pixel would go negative and is held at 0.
        const double xMax = std::max(0.0, width - 1.001), yMax = std::max(0.0, height - 1.001);
        uint16_t* p = image;
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x, p += 3) {
                const sLensGridNode& n = node(x, y);
                // Positions are held inside the image on every side.
                const double sx = std::clamp(x + n.distortionDx * toPreview, 0.0, xMax);
                const double sy = std::clamp(y + n.distortionDy * toPreview, 0.0, yMax);
                const int32_t ix = int32_t(std::floor(sx) + 1e-9), iy = int32_t(std::floor(sy) + 1e-9);
                const double fx = sx - ix, fy = sy - iy;
                const int32_t jx = std::min(ix + 1, width - 1), jy = std::min(iy + 1, height - 1);
                const uint16_t* a = copy.data() + (size_t(iy) * size_t(width) + size_t(ix)) * 3;
                const uint16_t* b = copy.data() + (size_t(iy) * size_t(width) + size_t(jx)) * 3;
                const uint16_t* c = copy.data() + (size_t(jy) * size_t(width) + size_t(ix)) * 3;
                const uint16_t* d = copy.data() + (size_t(jy) * size_t(width) + size_t(jx)) * 3;
                // Bilinear: blends along x in the upper and lower row, then between the two along
                // y.
                for (int32_t k = 0; k < 3; ++k) {
                    const double top = a[k] + fx * (b[k] - a[k]), bottom = c[k] + fx * (d[k] - c[k]);
                    p[k] = uint16_t(std::clamp(top + fy * (bottom - top), 0.0, 65535.0));
                }
            }
        }
    }
}

bool ApplyLensCorrection(uint16_t* image, int32_t width, int32_t height, int32_t referenceWidth,
                         int32_t referenceHeight, int32_t sensorType, float orientation, const CLensInfo* lens,
                         int32_t flags, double amountPercent, int32_t shotCount)
{
    // Adding 0.5 before truncating rounds the angle, so 89.7 becomes 90. The constructor releases
    // the lock when it ends and CorrectPreview takes it again; a rebuild in between does no harm,
    // as the correction holds its own nodes.
    CLensCorrection correction(sensorType, lens, flags, referenceWidth, referenceHeight,
                               int32_t(orientation + 0.5f), shotCount);
    correction.CorrectPreview(image, width, height, flags, amountPercent);
    return true;
}

int32_t CLensCorrection::GetChromaticMargin() const
{
    if (!grid_)
        return 0;
    const CXRect& b = grid_->chromaticBounds;
    // Bounds of -2, -1, 3, 1 give 3 + 6 = 9. Without a grid the margin is 0, with no 6 added.
    return std::max({std::abs(b.left), std::abs(b.top), std::abs(b.right), std::abs(b.bottom)}) + 6;
}

void SetLensCorrectionCacheMutex(std::unique_ptr<CXMutex> mutex) { gGridLock.HandOver(std::move(mutex)); }

void FreeLensCorrectionCache()
{
    {
        // The inner scope releases the lock before Free is called on it. The next construction
        // finds no cached grid and builds a new one.
        CMutexProtector lock(gGridLock.Get());
        gCachedGrid.reset();
    }
    gGridLock.Free();
}

int64_t GetLensGridBuilds() { return gBuilds.load(); }

// Crop fitting, hit tests, drags and moves inside a keystoned outline, and the estimate of
// keystone parameters from four guide points.
#include "processing/lens/KeystoneCrop.h"

#include "processing/lens/KeystonePrivate.h"

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace KeystoneMath;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kHitDistance = 4;
// What stands for "no limit" along an axis that is not dragged.
constexpr double kUnlimited = 2147483647.0;

double Sign(double v)
{
    return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0);
}

// The sign of the turn at each vertex, from the diagonal to the next vertex: -1, +1 for a
// convex quad of either winding, 0 for one that is not convex or has no area.
int Winding(const std::vector<tKeyPoint>& q)
{
    bool negative = false, positive = false;
    for (size_t k = 0; k < 4; ++k) {
        // For (0,0), (1,0), (1,1), (0,1) in this order, k = 0 crosses (1,1) with (1,0), giving 1*0
        // - 1*1 = -1, as do the other vertices; the reversed order gives +1.
        const double c = Cross(q[(k + 2) % 4] - q[k], q[(k + 1) % 4] - q[k]);
        negative = negative || c < 0;
        positive = positive || c > 0;
    }
    if (negative == positive)
        return 0;
    return negative ? -1 : 1;
}

// The edge leaving vertex k in the winding's direction, with its outward normal; false for an
// edge without length.
bool Edge(const std::vector<tKeyPoint>& q, size_t k, int winding, sKeystoneEdge& edge, tKeyPoint& direction)
{
    // Walking backwards for winding +1 makes both windings run the same way round, so one formula
    // gives the outward normal. In the square (0,0), (1,0), (1,1), (0,1) the edge from (0,0) has
    // the normal (0,-1).
    const tKeyPoint to = winding < 0 ? q[(k + 1) % 4] : q[(k + 3) % 4];
    direction = to - q[k];
    const double length = Length(direction);
    if (!(length > 0))
        return false;
    edge.Normal = tKeyPoint(direction.y, -direction.x) / length;
    edge.Start = q[k];
    return true;
}

}  // namespace

tKeyPoint Centroid(const std::vector<tKeyPoint>& points)
{
    tKeyPoint sum;
    if (points.empty())
        return sum;
    for (const tKeyPoint& p : points)
        sum = sum + p;
    return sum / double(points.size());
}

std::vector<tKeyPoint> RectCorners(const tKeyRect& r)
{
    return {{r.left, r.top}, {r.right, r.top}, {r.right, r.bottom}, {r.left, r.bottom}};
}

tKeyRect RectFromPoints(const tKeyPoint& a, const tKeyPoint& b, int flag)
{
    const double low = std::min(a.y, b.y), high = std::max(a.y, b.y);
    return {std::min(a.x, b.x), flag == 0 ? low : high, std::max(a.x, b.x), flag == 0 ? high : low};
}

bool IsInsideQuad(const std::vector<tKeyPoint>& quad, const tKeyPoint& p)
{
    if (quad.size() != 4)
        return false;
    for (size_t k = 0; k < 4; ++k) {
        const tKeyPoint e1 = quad[(k + 1) % 4] - quad[k], e2 = quad[(k + 2) % 4] - quad[k], ep = p - quad[k];
        // The point must lie on the same side of the edge as the vertex after it; the product of
        // the two turns makes this independent of the winding.
        if (Cross(e1, e2) * Cross(e1, ep) < 0)
            return false;
    }
    return true;
}

double EdgeRatio(const std::vector<tKeyPoint>& points, const tKeyPoint& centre, const sKeystoneEdge& edge)
{
    const double d0 = Dot(edge.Start - centre, edge.Normal);
    if (d0 < 0 || points.empty())
        return 0;
    double farthest = Dot(points[0] - centre, edge.Normal);
    for (const tKeyPoint& p : points)
        farthest = std::max(farthest, Dot(p - centre, edge.Normal));
    if (d0 == 0)  // the centre on the edge: any point beyond it is infinitely far out
        return farthest > 0 ? kNormalLimit : 0;
    // An edge 2 away and a farthest point 3 away give 1.5; dividing the points' offsets from the
    // centre by 1.5 brings that point onto the edge.
    return farthest / d0;
}

double MaxEdgeRatio(const std::vector<tKeyPoint>& quad, const std::vector<tKeyPoint>& points, const tKeyPoint& centre)
{
    if (quad.size() != 4)
        return 1;
    const int winding = Winding(quad);
    if (winding == 0)
        return 1;
    // Starting at 0 drops negative ratios. Callers that take the inverse of a 0 get infinity,
    // which their minimum with 1 turns into 1.
    double ratio = 0;
    for (size_t k = 0; k < 4; ++k) {
        sKeystoneEdge edge;
        tKeyPoint direction;
        if (Edge(quad, k, winding, edge, direction))
            ratio = std::max(ratio, EdgeRatio(points, centre, edge));
    }
    return ratio;
}

int HitTestCropRect(const tKeyRect& rect, const tKeyPoint& p)
{
    // Needs the smaller y in top: a y-up rectangle counts as empty here, as do NaN edges.
    if (!(rect.left < rect.right) || !(rect.top < rect.bottom))
        return 0;
    if (!(p.x >= rect.left - kHitDistance && p.x <= rect.right + kHitDistance && p.y >= rect.top - kHitDistance &&
          p.y <= rect.bottom + kHitDistance))
        return 0;
    int hit = 0;
    // Left and top win when both sides are near, as in a crop narrower than 8. Near a corner two
    // flags combine, left and top giving 1 + 4 = 5; a point well inside gives 0.
    if (std::fabs(p.x - rect.left) < kHitDistance)
        hit |= kCropHitLeft;
    else if (std::fabs(p.x - rect.right) < kHitDistance)
        hit |= kCropHitRight;
    if (std::fabs(p.y - rect.top) < kHitDistance)
        hit |= kCropHitTop;
    else if (std::fabs(p.y - rect.bottom) < kHitDistance)
        hit |= kCropHitBottom;
    return hit;
}

tKeyPoint CropDragAnchor(const tKeyRect& rect, const tKeyPoint& p, int flags)
{
    if (flags == 0)
        return p;
    // An axis without a grabbed edge falls back to left or bottom, while ConstrainCropDrag takes
    // right or top for the moving corner, so the two stay opposite: the bottom edge alone gives
    // the anchor (left, top).
    return {(flags & kCropHitLeft) != 0 ? rect.right : rect.left, (flags & kCropHitBottom) != 0 ? rect.top : rect.bottom};
}

tKeyRect ConstrainCropDrag(const std::vector<tKeyPoint>& quad, const tKeyRect& rect, const tKeyPoint& mouse, int flags,
                           tKeyPoint& anchor, double aspect)
{
    const bool xFlag = (flags & (kCropHitLeft | kCropHitRight)) != 0;
    const bool yFlag = (flags & (kCropHitTop | kCropHitBottom)) != 0;
    tKeyPoint t(xFlag ? mouse.x : rect.right, yFlag ? mouse.y : rect.top);
    const tKeyPoint g = Centroid(quad);
    const double reach = MaxEdgeRatio(quad, {anchor}, g);
    // The ratios below are measured from the anchor, so it has to be strictly inside. At reach 2
    // an offset of (2,0) from the centroid becomes (0.999,0).
    if (reach >= 1)
        anchor = g + (anchor - g) / reach * 0.999;
    if (aspect <= 0 && !(xFlag && yFlag)) {
        // One axis: the moving corner goes as far along it as the outline allows.
        const tKeyPoint p1 = xFlag ? tKeyPoint(t.x, anchor.y) : tKeyPoint(anchor.x, t.y);
        // Both ends of the moving edge are tested, p1 beside the anchor and t from its own fixed
        // end p2. If the mouse asks for 3 and the outline allows 1 and 1.5, the factors are 1/3
        // and 1/2, and the edge moves by 1.
        const double f1 = std::min(1.0, 1.0 / MaxEdgeRatio(quad, {p1}, anchor));
        const tKeyPoint p2 = xFlag ? tKeyPoint(anchor.x, t.y) : tKeyPoint(t.x, anchor.y);
        const double f2 = std::min(1.0, 1.0 / MaxEdgeRatio(quad, {t}, p2));
        const double f = std::min(f1, f2);
        t = anchor + tKeyPoint((t.x - anchor.x) * (xFlag ? f : 1.0), (t.y - anchor.y) * (yFlag ? f : 1.0));
        return RectFromPoints(anchor, t, 0);
    }
    if (aspect > 0) {
        // e is the new width, the smaller of what the axes ask for. With aspect 1.5, dx 3 and dy 1
        // it is min(3, 1.5) = 1.5, giving a crop of 1.5 by 1; an axis that is not dragged follows
        // the other.
        const double dx = xFlag ? std::fabs(t.x - anchor.x) : kUnlimited;
        const double dy = t.y - anchor.y;
        const double ey = yFlag ? std::fabs(dy) * aspect : kUnlimited;
        const double e = std::min(dx, ey);
        t = {anchor.x + Sign(t.x - anchor.x) * e, anchor.y + Sign(dy) * e / aspect};
    }
    // All four corners count, as one beside the diagonal may leave the outline first; one factor
    // for both axes keeps the aspect.
    const double r = MaxEdgeRatio(quad, RectCorners(RectFromPoints(anchor, t, 0)), anchor);
    t = anchor + (t - anchor) * std::min(1.0, 1.0 / r);
    return RectFromPoints(anchor, t, 0);
}

tKeyPoint ConstrainCropMove(const std::vector<tKeyPoint>& quad, const tKeyRect& rect, const tKeyPoint& move)
{
    if (quad.size() != 4)
        return move;
    const int winding = Winding(quad);
    if (winding == 0)
        return move;
    const std::vector<tKeyPoint> corners = RectCorners(rect);
    tKeyPoint offset, rest = move;
    int excluded = -1;
    for (int pass = 0; pass < 3; ++pass) {
        int best = -1;
        double bestS = 0;
        tKeyPoint bestDirection;
        for (size_t k = 0; k < 4; ++k) {
            sKeystoneEdge edge;
            tKeyPoint direction;
            if (int(k) == excluded || !Edge(quad, k, winding, edge, direction))
                continue;
            double cur = -kNormalLimit, next = -kNormalLimit;
            for (const tKeyPoint& c : corners) {
                cur = std::max(cur, Dot(c + offset - edge.Start, edge.Normal));
                next = std::max(next, Dot(c + offset + rest - edge.Start, edge.Normal));
            }
            // cur and next are the farthest corner's signed distances beyond the edge, before and
            // after the rest of the move. From -1 to 3 the contact comes at s = 1/4; the smallest
            // s is the edge met first.
            if (next != cur && next > 0) {
                const double s = -cur / (next - cur);
                if (best < 0 || s < bestS) {
                    best = int(k);
                    bestS = s;
                    bestDirection = direction;
                }
            }
        }
        if (best < 0) {
            offset = offset + rest;
            break;
        }
        // Up to the edge, then what is left of the move slides along it.
        offset = offset + rest * bestS;
        // Projects what remains of the full wanted move onto the edge. The direction is not a unit
        // vector, hence the squared length: (3,4) along (2,0) gives 6/4 = 1.5 and a slide of
        // (3,0).
        const tKeyPoint left = move - offset;
        rest = bestDirection * Ratio(Dot(left, bestDirection), Dot(bestDirection, bestDirection));
        // The crop now touches this edge; rounding could report it again at once and use up the
        // passes.
        excluded = best;
    }
    return offset;
}

tKeyRect CKeystone::FitCropRect(const sKeystoneCropCentre& record, bool fit) const
{
    const tKeyRect& rect = record.Rect;
    if (rect.right - rect.left == 0 && rect.bottom - rect.top == 0)
        return {0, 0, 1, 1};
    const tKeyPoint c = MapForwardYUp(record.Centre);
    tKeyRect r = rect + tKeyPoint(Finite(c.x), Finite(c.y));
    if (fit) {
        const std::vector<tKeyPoint> quad = GetOutline();
        const tKeyPoint g = Centroid(quad);
        const double t = MaxEdgeRatio(quad, RectCorners(r), g);
        // One factor keeps the crop's aspect, and the floor of 1 stops a crop that fits from
        // growing. At t = 1.25 the corners move to 0.8 of their distance from the centroid.
        r = (r - g) / std::max(t, 1.0) + g;
    }
    const tKeyRect rel = OuterToRelative(r);
    // Held to 0..1; a value that is not a number takes the bound.
    const double left = std::min(rel.left, rel.right), top = std::min(rel.top, rel.bottom);
    const double right = std::max(rel.left, rel.right), bottom = std::max(rel.top, rel.bottom);
    return {left > 0 ? left : 0.0, top > 0 ? top : 0.0, right < 1 ? right : 1.0, bottom < 1 ? bottom : 1.0};
}

namespace {

// The range a quantity of the guide search visits: low to high by step, at most kMaxSteps.
struct sSearchRange {
    double low, high, step;
    int64_t Count() const
    {
        constexpr int64_t kMaxSteps = 1000;
        // The small term saves the last value when the division comes out just short. -100 to 100
        // by 10 gives 20 steps, so 21 values.
        const double n = std::floor((high - low) / step + 1e-9);
        if (!(n >= 0))
            return 0;
        return std::min<int64_t>(int64_t(std::min(n, double(kMaxSteps))) + 1, kMaxSteps);
    }
    double At(int64_t i) const { return low + double(i) * step; }
};

double CornerAngleError(const tKeyPoint g[4])
{
    double sum = 0;
    for (int k = 0; k < 4; ++k) {
        const tKeyPoint a = g[(k + 1) % 4] - g[k], b = g[(k + 3) % 4] - g[k];
        // The cosine of the corner angle, 0 at a right angle. A side without length gives NaN,
        // which never compares below the best error, so that trial cannot win.
        const double c = Dot(a, b) / (Length(a) * Length(b));
        sum += c * c;
    }
    return std::sqrt(sum / 4);
}

double ParallelError(const tKeyPoint& a, const tKeyPoint& b)
{
    return std::fabs(Cross(a, b)) / (Length(a) * Length(b));
}

}  // namespace

sKeystoneParams CKeystone::EstimateFromGuides(int mode, const tKeyPoint guides[4], int width, int height, double fov,
                                              double rotation)
{
    // An image on its side makes vertical lines horizontal.
    if (std::fmod(rotation + 315, 180) < 90 && (mode == 1 || mode == 2))
        mode = 3 - mode;
    sSearchRange ranges[3] = {fov != 0 ? sSearchRange{fov, fov, 10} : sSearchRange{1, 120, 10},
                              mode == 1 || mode == 3 ? sSearchRange{-100, 100, 10} : sSearchRange{0, 0, 10},
                              mode == 2 || mode == 3 ? sSearchRange{-100, 100, 10} : sSearchRange{0, 0, 10}};
    // The ranges follow the best trial and can step past their first ends; offsets are accepted
    // only within these.
    const sSearchRange initial[3] = {ranges[0], ranges[1], ranges[2]};
    double bestError = 999999999, best[3] = {ranges[0].low, ranges[1].low, ranges[2].low};
    tKeyPoint mapped[4];
    const tKeyPoint size(width, height);
    for (int pass = 0; pass < 25; ++pass) {
        const int64_t nf = ranges[0].Count(), nh = ranges[1].Count(), nv = ranges[2].Count();
        for (int64_t i = 0; i < nf; ++i)
            for (int64_t j = 0; j < nh; ++j)
                for (int64_t k = 0; k < nv; ++k) {
                    const double f = ranges[0].At(i), h = ranges[1].At(j), v = ranges[2].At(k);
                    sKeystoneParams trial;
                    trial.VerticalOffset = v;
                    trial.HorizontalOffset = h;
                    trial.Rotation = 0;
                    trial.FieldOfView = f;
                    trial.Aspect = 0;
                    trial.Amount = 100;
                    trial.Mirror = false;
                    const CKeystone keystone(size, 1, trial);
                    for (int q = 0; q < 4; ++q)
                        mapped[q] = keystone.MapForward(guides[q]);
                    double error;
                    if (mode == 3)
                        error = CornerAngleError(mapped);
                    else if (mode == 1)
                        error = ParallelError(mapped[1] - mapped[0], mapped[2] - mapped[3]);
                    else
                        error = ParallelError(mapped[2] - mapped[1], mapped[3] - mapped[0]);
                    const bool inside = h >= initial[1].low && h <= initial[1].high && v >= initial[2].low &&
                                        v <= initial[2].high;
                    if (inside && error < bestError) {
                        bestError = error;
                        best[0] = f;
                        best[1] = h;
                        best[2] = v;
                    }
                }
        const bool searched[3] = {fov == 0, mode != 2, mode != 1};
        for (int q = 0; q < 3; ++q) {
            if (!searched[q])
                continue;
            // A searched quantity gets three values in the next pass, the best and one step to
            // either side; the 1.1 keeps rounding from losing the upper one. The step shrinks from
            // 10 to about 0.01 in the 25th pass.
            ranges[q].step *= 0.75;
            ranges[q].low = best[q] - ranges[q].step;
            ranges[q].high = best[q] + 1.1 * ranges[q].step;
        }
    }
    // Turns the error into an angle, 0.1 being about 5.7 degrees in both forms. If no trial won,
    // the starting error is outside the domain of both functions; the NaN fails the test below and
    // the offsets stay at their defaults.
    const double residual = mode == 3 ? std::fabs(kPi / 2 - std::acos(bestError)) : std::asin(bestError);

    // The direction of the corrected guides (from the last trial), as quarter turns and a rest.
    double direction;
    if (mode == 1)
        direction = std::atan2((mapped[1].x + mapped[3].x - mapped[0].x - mapped[2].x) / 2,
                               (mapped[1].y + mapped[3].y - mapped[0].y - mapped[2].y) / 2) +
                    kPi / 2;
    else
        direction = std::atan2((mapped[2].x + mapped[3].x - mapped[0].x - mapped[1].x) / 2,
                               (mapped[2].y + mapped[3].y - mapped[0].y - mapped[1].y) / 2);
    // The nearest quarter turn to the rotation, less 45; the remainder in the next line brings the
    // 45 back. Rotation 93 leaves the remainder 48 and rot 45, and a direction of 0 then gives a
    // phi of 90 degrees.
    const double rot = rotation - std::fmod(rotation + 315, 90);
    const double phi = (std::fmod(-direction * 180 / kPi + 315, 90) + rot) * kPi / 180;
    const double a = std::atan2(best[1], best[2]);
    // The offsets were found without rotation but are returned together with phi, so their vector
    // turns by minus phi at the same length: h 0, v 50 with phi 90 degrees becomes h -50, v 0.
    const double s = std::sin(a - phi), c = std::cos(a - phi);

    sKeystoneParams result;
    result.FieldOfView = 0;
    if (residual * 180 / kPi < 10) {
        const double g = std::sqrt(best[2] * best[2] + best[1] * best[1]);
        const double v = c * g, h = s * g;
        // One divisor for both keeps the tilt's direction: v 125 and h 50 give 1.25 and become 100
        // and 40.
        const double k = std::max({1.0, std::fabs(h) / 100, std::fabs(v) / 100});
        result.VerticalOffset = v / k;
        result.HorizontalOffset = h / k;
        result.FieldOfView = best[0];
        result.Rotation = std::fmod(phi * 180 / kPi + 180, 360) - 180;
    }
    return result;
}

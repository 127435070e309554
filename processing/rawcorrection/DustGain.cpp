/*
 * Finds, for a dust spot in a square 16-bit window, the factor that lifts each shadowed pixel back
 * to the level of its surroundings, and stores it as the spot's gain map. ComputeDustGainMaps
 * wraps each buffer in a CDust, whose ComputeGainMap runs EstimateDustGain and cuts the spot's
 * part out of the result. An iteration fits planes to the luminance times the gain so far, sweeps
 * them in four turned frames and multiplies the merged correction into the gain. Planes must be
 * turned to an angle before PropagateGainPass runs at it, and InterpolateGainGaps must follow,
 * since it reads the confidences the pass leaves. The matrix provider, a log-once flag and one
 * scratch image per thread outlive a call.
 */
#include "processing/rawcorrection/DustGain.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/ServiceSlot.h"
#include "core/foundation/Vector.h"
#include "core/image/GenImage.h"
#include "processing/rawcorrection/DustPrivate.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>

using namespace DustDetail;

namespace {

// The slot is a function-local static, so it is built on first use and a provider can be
// registered during static initialisation of another file whatever the order.
CServiceSlot<DustColorMatrixProvider>& MatrixSlot()
{
    static CServiceSlot<DustColorMatrixProvider> slot;
    return slot;
}

// The pixel that sweep coordinates (xs, ys) of a pass at angle stand for, in a window of side w.
inline void SweepPixel(int32_t angle, int32_t w, int32_t xs, int32_t ys, int32_t& x, int32_t& y)
{
    // With w = 36, sweep position (0, 0) stands for pixel (35, 0) at 90, (35, 35) at 180 and (0,
    // 35) at 270. RotatePlaneCoefficients substitutes these same formulas into the plane equation,
    // so the two must be changed together.
    switch (angle) {
    case 90:
        x = w - 1 - ys;
        y = xs;
        break;
    case 180:
        x = w - 1 - xs;
        y = w - 1 - ys;
        break;
    case 270:
        x = ys;
        y = w - 1 - xs;
        break;
    default:
        x = xs;
        y = ys;
        break;
    }
}

inline float* StateAt(const CGenImage& state, int32_t angle, int32_t xs, int32_t ys)
{
    int32_t x = 0, y = 0;
    SweepPixel(angle, state.fWidth, xs, ys, x, y);
    return FloatPixel(state, x, y);
}

// The band of a spot in a window of side w: [w/2 - r - pad, w/2 + r + pad), limited to the
// rows and columns whose neighbours lie inside the window.
void Band(const CDustPoint& spot, int32_t w, double pad, int32_t inset, int32_t& lo, int32_t& hi)
{
    // A window of side 36 with radius 8 and pad 1 gives lo = 9 and hi = 27. The inset then clips
    // the band, so an inset of 1 lets a caller read one pixel beyond either end.
    lo = int32_t(w * 0.5 - spot.GetRadius() - pad);
    hi = int32_t(w * 0.5 + spot.GetRadius() + pad);
    lo = std::max(lo, inset);
    hi = std::min(hi, w - inset);
}

// A copy of state in an image this thread keeps for the next pass of the same shape: the
// passes of every iteration need one, and workers estimating side by side would otherwise
// contend for the allocator.
CGenImage& ScratchCopy(const CGenImage& state)
{
    // The returned reference stays good only until the next call on the same thread, which
    // overwrites the image or replaces it when the shape differs. A pass must therefore finish
    // with its copy before another one starts.
    thread_local std::unique_ptr<CGenImage> scratch;
    if (scratch == nullptr || scratch->fWidth != state.fWidth || scratch->fHeight != state.fHeight ||
        scratch->fChannels != state.fChannels || scratch->fType != state.fType)
        scratch = std::make_unique<CGenImage>(state, CGenImage::kUninitialised);
    CopyImageData(*scratch, state);
    return *scratch;
}

// Median of values (an odd count); the order of values is changed.
float Median(float* values, size_t count)
{
    std::nth_element(values, values + count / 2, values + count);
    return values[count / 2];
}

}  // namespace

// ---- directional gain propagation ---------------------------------------------------------

float DustPlaneTolerance(double amount, float threshold)
{
    // Amount 3 with threshold 0.01 gives 0.02 + 0.04 = 0.06, squared 0.0036. It is squared because
    // PropagateGainPixel compares it with the squared slope a * a + b * b. A larger threshold
    // gives a smaller tolerance.
    const float t = float((amount - 1) / 100) + 1.0f / threshold / 2500.0f;
    return t * t;
}

void RotatePlaneCoefficients(const CGenImage& source, int32_t angle, CGenImage& destination)
{
    if (!IsFloatImage(source, 4) || !IsFloatImage(destination, 4) || source.fWidth != destination.fWidth ||
        source.fHeight != destination.fHeight)
        return;
    // n1 is the largest coordinate of the window. A turn that mirrors an axis replaces a
    // coordinate by n1 minus a sweep coordinate, which is where the extra a * n1 and b * n1 terms
    // of c come from.
    const float n1 = float(source.fWidth - 1);
    for (int32_t i = 0; i < source.fHeight; ++i) {
        for (int32_t j = 0; j < source.fWidth; ++j) {
            const float* q = FloatPixel(source, j, i);
            float* p = FloatPixel(destination, j, i);
            const float a = q[0], b = q[1], c = q[2];
            switch (angle) {
            case 90:
                // At 90 degrees x = n1 - ys and y = xs, so a x + b y + c becomes b xs - a ys + (c
                // + a n1). The value of the plane at a given pixel is the same in every frame.
                p[0] = b, p[1] = -a, p[2] = c + a * n1;
                break;
            case 180:
                p[0] = -a, p[1] = -b, p[2] = c + a * n1 + b * n1;
                break;
            case 270:
                p[0] = -b, p[1] = a, p[2] = c + b * n1;
                break;
            default:
                p[0] = a, p[1] = b, p[2] = c;
                break;
            }
            // The weight does not depend on the frame, so a pixel without a plane keeps its 0
            // through every turn.
            p[3] = q[3];
        }
    }
}

// Works in place: the pixel is written into the state that later pixels of the same sweep read,
// which is how the level travels inwards from the ring. The callers' row and column order is thus
// part of the algorithm.
void PropagateGainPixel(CGenImage& state, const CGenImage& planes, int32_t x, int32_t y, int32_t angle, bool forward,
                        float tolerance)
{
    float* s = StateAt(state, angle, x, y);
    // Pixels that are already determined, here those outside the disk, anchor the sweep with gain
    // 1 and full confidence. The negated comparison also sends a NaN confidence this way.
    if (!(double(s[0]) < 0.1)) {
        s[0] = 1.0f;
        s[1] = 1.0f;
        return;
    }
    // The row already visited lies above in a forward sweep and below in a backward one. Columns
    // run upwards in both, so x - 1 is already done in either case.
    const int32_t py = forward ? y - 1 : y + 1;
    auto gainAt = [&](int32_t xs, int32_t ys) { return StateAt(state, angle, xs, ys)[1]; };
    const float* plane = StateAt(planes, angle, x, y);
    const float a = plane[0], b = plane[1], c = plane[2], weight = plane[3];
    // A plane is used only if it was fitted and is not too steep. A steep one more likely follows
    // an edge in the picture than the smooth change of a shadow.
    if (double(weight) > 0.05 && tolerance > a * a + b * b) {
        const float yc = float(x) * a + float(y) * b + c;
        float sum = 0;
        float count = 0;
        for (int32_t dy = -1; dy <= 1; ++dy) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const float zn = float(x + dx) * a + float(y + dy) * b + c;
                const float* n = StateAt(state, angle, x + dx, y + dy);
                // Only neighbours with some confidence vote, so the pixel itself and those not yet
                // reached, all still at 0, are left out. The two lower bounds keep near-black
                // plane values out of the division.
                if (yc > 0.001f && double(zn) > 0.001 && double(n[0]) > 0.01) {
                    // The gain is chosen so that yc times it equals the neighbour's plane value
                    // times the neighbour's gain. With zn = 1.0, a neighbour gain of 1.1 and yc =
                    // 0.88 the vote is 1.25.
                    sum += zn * n[1] / yc;
                    count += 1;
                }
            }
        }
        // Without any vote the gain is the mean of four neighbours the sweep has already passed,
        // yet the pixel still receives the plane's weight as its confidence.
        s[1] = count < 0.5f ? (gainAt(x - 1, py) + gainAt(x, py) + gainAt(x + 1, py) + gainAt(x - 1, y)) / 4.0f
                            : sum / count;
        s[0] = weight;
        return;
    }
    // No usable plane: the mean of three visited neighbours carries the level on, but confidence 0
    // marks the pixel for InterpolateGainGaps, and later pixels do not count it as a vote.
    s[0] = 0.0f;
    s[1] = (gainAt(x - 1, py) + gainAt(x, py) + gainAt(x - 1, y)) / 3.0f;
}

void PropagateGainPass(const CDustPoint& spot, int32_t side, CGenImage& state, const CGenImage& planes,
                       int32_t angle, float threshold)
{
    if (!IsFloatImage(state, 3) || !IsFloatImage(planes, 4) || state.fWidth != side || state.fHeight != side ||
        planes.fWidth != side || planes.fHeight != side)
        return;
    int32_t lo = 0, hi = 0;
    // Neighbours one pixel beyond the band are read.
    Band(spot, side, 1, 1, lo, hi);
    if (lo >= hi)
        return;
    const float tolerance = DustPlaneTolerance(spot.GetAmount(), threshold);
    // The copy has to be taken before the forward sweep writes to state, so that both sweeps start
    // from the same ring and disk.
    CGenImage& backward = ScratchCopy(state);
    if (!backward.IsValid())
        return;
    for (int32_t y = lo; y < hi; ++y)
        for (int32_t x = lo; x < hi; ++x)
            PropagateGainPixel(state, planes, x, y, angle, true, tolerance);
    for (int32_t y = hi - 1; y >= lo; --y)
        for (int32_t x = lo; x < hi; ++x)
            PropagateGainPixel(backward, planes, x, y, angle, false, tolerance);
    BlendSweepResults(state, backward, lo, hi, angle);
}

void BlendSweepResults(CGenImage& first, const CGenImage& second, int32_t low, int32_t high, int32_t angle)
{
    if (!first.IsValid() || !second.IsValid() || first.fWidth != second.fWidth || first.fHeight != second.fHeight ||
        first.fChannels < 2 || second.fChannels < 2 || low < 0 || high > first.fWidth || low >= high)
        return;
    // For rows 10 to 29, k = 6, s = 16 and e = 24: rows 10 to 15 keep first, 16 to 23 fade and 24
    // to 29 take second. Each sweep thus dominates on the side where it entered the band and has
    // travelled least.
    const int32_t k = int32_t((high - low) * 0.3);
    const int32_t s = low + k, e = high - k;
    for (int32_t y = s; y < e; ++y) {
        // f starts at 0 and stays below 1: over rows 16 to 23 it runs from 0 to 7/8. The full step
        // to second comes with row e.
        const float f = float(y - s) / float(e - s);
        for (int32_t x = low; x < high; ++x) {
            float* p = StateAt(first, angle, x, y);
            const float* q = StateAt(second, angle, x, y);
            p[0] = p[0] * (1 - f) + q[0] * f;
            p[1] = p[1] * (1 - f) + q[1] * f;
        }
    }
    // A band of fewer than four rows gives k = 0, and then the fade alone covers all of it.
    if (k > 0) {
        for (int32_t y = e; y < high; ++y) {
            for (int32_t x = low; x < high; ++x) {
                float* p = StateAt(first, angle, x, y);
                const float* q = StateAt(second, angle, x, y);
                p[0] = q[0];
                p[1] = q[1];
            }
        }
    }
}

void InterpolateGainGaps(const CDustPoint& spot, int32_t side, CGenImage& state, int32_t angle)
{
    if (!IsFloatImage(state, 3) || state.fWidth != side || state.fHeight != side)
        return;
    int32_t lo = 0, hi = 0;
    // A gap's start may be the column before the band.
    Band(spot, side, 2, 0, lo, hi);
    // A gap's start is x - 1, so the scan may not begin at column 0.
    lo = std::max(lo, 1);
    for (int32_t y = lo; y < hi; ++y) {
        bool inGap = false;
        int32_t start = 0;
        for (int32_t x = lo; x < hi; ++x) {
            const bool undetermined = StateAt(state, angle, x, y)[0] < 0.1f;
            if (!inGap && undetermined) {
                // The start is the last column before the gap, and its gain is one end of the
                // line.
                start = x - 1;
                inGap = true;
            } else if (inGap && !undetermined) {
                // With gain 1.0 at column 10 and 1.4 at column 14 the step is 0.1, and column 12
                // gets 1.4 - 2 * 0.1 = 1.2. Only the gain is written; the confidence stays 0, so
                // the filled pixels weigh little in the smoothing that follows.
                const float gEnd = StateAt(state, angle, x, y)[1];
                const float gStart = StateAt(state, angle, start, y)[1];
                const float step = (gEnd - gStart) / float(x - start);
                for (int32_t k = start; k < x; ++k)
                    StateAt(state, angle, k, y)[1] = gEnd + float(k - x) * step;
                inGap = false;
            }
        }
    }
}

// ---- the estimator ------------------------------------------------------------------------

bool FitPlane(const std::vector<sPlanePoint>& points, float& a, float& b, float& c)
{
    double sxx = 0, sxy = 0, sx = 0, syy = 0, sy = 0, n = 0, sxz = 0, syz = 0, sz = 0;
    for (const sPlanePoint& p : points) {
        sxx += p.x * p.x;
        sxy += p.x * p.y;
        sx += p.x;
        syy += p.y * p.y;
        sy += p.y;
        n += 1;
        sxz += p.x * p.z;
        syz += p.y * p.z;
        sz += p.z;
    }
    // [[sxx sxy sx] [sxy syy sy] [sx sy n]] (a b c) = (sxz syz sz), by the adjugate.
    const double c00 = syy * n - sy * sy, c01 = sy * sx - sxy * n, c02 = sxy * sy - syy * sx;
    const double c11 = sxx * n - sx * sx, c12 = sxy * sx - sxx * sy, c22 = sxx * syy - sxy * sxy;
    const double det = sxx * c00 + sxy * c01 + sx * c02;
    // Points on one line, or too few of them, leave the determinant near 0 and no single plane.
    // The negated test also rejects a NaN determinant.
    if (!(std::fabs(det) >= 1.1920928955078125e-7)) {
        a = b = c = FLT_MAX;
        return false;
    }
    a = float((c00 * sxz + c01 * syz + c02 * sz) / det);
    b = float((c01 * sxz + c11 * syz + c12 * sz) / det);
    c = float((c02 * sxz + c12 * syz + c22 * sz) / det);
    return true;
}

void MedianFilterChannel(const CDustPoint& spot, CGenImage& image, int32_t channel, int32_t h)
{
    if (h <= 0 || image.fType != kTypeFloat || !image.IsValid() || channel < 0 || channel >= image.fChannels)
        return;
    int32_t lo = 0, hi = 0;
    Band(spot, image.fWidth, 1, 0, lo, hi);
    // Band works from the width alone, so the rows are limited separately for an image that is
    // less high than wide.
    const int32_t hiY = std::min(hi, image.fHeight);
    if (lo >= hi || lo >= hiY)
        return;
    const int32_t side = 2 * h + 1;
    std::vector<float> window(size_t(side) * size_t(side));
    // The medians are collected here and written back only at the end, so that every window reads
    // unfiltered values and not its neighbours' results.
    std::vector<float> result(size_t(hi - lo) * size_t(hiY - lo));
    for (int32_t y = lo; y < hiY; ++y) {
        for (int32_t x = lo; x < hi; ++x) {
            size_t k = 0;
            for (int32_t dy = -h; dy <= h; ++dy) {
                const int32_t yy = std::clamp(y + dy, 0, image.fHeight - 1);
                for (int32_t dx = -h; dx <= h; ++dx) {
                    const int32_t xx = std::clamp(x + dx, 0, image.fWidth - 1);
                    window[k++] = FloatPixel(image, xx, yy)[channel];
                }
            }
            result[size_t(y - lo) * size_t(hi - lo) + size_t(x - lo)] = Median(window.data(), window.size());
        }
    }
    for (int32_t y = lo; y < hiY; ++y)
        for (int32_t x = lo; x < hi; ++x)
            FloatPixel(image, x, y)[channel] = result[size_t(y - lo) * size_t(hi - lo) + size_t(x - lo)];
}

void CopyImageData(CGenImage& destination, const CGenImage& source)
{
    if (!destination.IsValid() || !source.IsValid() || destination.fElemsize != source.fElemsize ||
        destination.fChannels != source.fChannels || destination.fWidth != source.fWidth ||
        destination.fHeight != source.fHeight)
        return;
    const size_t row = size_t(source.fWidth) * size_t(source.fChannels) * size_t(source.fElemsize);
    for (int32_t y = 0; y < source.fHeight; ++y)
        std::copy_n(source.GetRow(y), row, destination.GetRow(y));
}

namespace {

// The planes of step 3 of an iteration; returns e, the steepest plane inside the ring.
float FitPlanes(const CGenImage& chroma, const CGenImage& gain, CGenImage& planes, float r2, float c2, float c)
{
    const int32_t w = chroma.fWidth;
    float e = 0;
    std::vector<sPlanePoint> points;
    points.reserve(25);
    // Below a side of 5 no pixel has a full 5 x 5 neighbourhood. The planes are then left as they
    // were, and e is 0.
    if (w - 2 < 3)
        return e;
    for (int32_t y0 = 2; y0 < w - 2; ++y0) {
        for (int32_t x0 = 2; x0 < w - 2; ++x0) {
            const float* centre = FloatPixel(chroma, x0, y0);
            points.clear();
            for (int32_t y = y0 - 2; y <= y0 + 2; ++y) {
                for (int32_t x = x0 - 2; x <= x0 + 2; ++x) {
                    const float* t = FloatPixel(chroma, x, y);
                    const float g = FloatPixel(gain, x, y)[1];
                    const float du = t[1] - centre[1], dv = t[2] - centre[2];
                    // The limit 2.5e-5 is a chromaticity distance of 0.005. Dimming leaves
                    // chromaticity alone, so shadowed and clear pixels of one surface fall into
                    // one group. A pixel whose gain has passed 4 joins whatever its colour.
                    if (du * du + dv * dv < 2.5e-5f || g > 4.0f)
                        points.push_back({double(x), double(y), double(g) * double(t[0])});
                }
            }
            float* p = FloatPixel(planes, x0, y0);
            float a = 0, b = 0, cc = 0;
            if (points.size() > 5 && FitPlane(points, a, b, cc)) {
                // At least six points are needed, so weights run from 6/25 = 0.24 to 1. All of
                // them lie above the 0.1 below which a pixel counts as undetermined.
                p[0] = a, p[1] = b, p[2] = cc, p[3] = std::max(0.1f, float(points.size()) / 25.0f);
                const float dx = float(x0) - c, dy = float(y0) - c;
                const float d2 = dx * dx + dy * dy;
                // Only planes centred in the ring count, so e measures how steep the picture
                // itself is where there is no shadow.
                if (r2 < d2 && d2 < c2)
                    e = std::max(e, float(double(a) * a + double(b) * b));
            } else {
                // Weight 0 is what tells PropagateGainPixel that there is no plane; the
                // coefficients are not to be used.
                p[0] = p[1] = p[2] = FLT_MAX;
                p[3] = 0;
            }
        }
    }
    return e;
}

}  // namespace

namespace {

// A zeroed float image of side w in slot, the one there when it has that shape.
CGenImage& ZeroedImage(std::unique_ptr<CGenImage>& slot, int32_t w, int32_t channels)
{
    // A reused image must be cleared: FitPlanes never writes the two outermost rows and columns,
    // and their weight has to be 0 rather than a value from the spot before.
    if (slot == nullptr || !IsFloatImage(*slot, channels) || slot->fWidth != w || slot->fHeight != w) {
        slot = NewFloatImage(w, w, channels);
        return *slot;
    }
    const size_t row = size_t(w) * size_t(channels);
    for (int32_t y = 0; y < w; ++y)
        std::fill_n(reinterpret_cast<float*>(slot->GetRow(y)), row, 0.0f);
    return *slot;
}

// A copy of image in slot, the one there when it has image's shape.
CGenImage& CopiedImage(std::unique_ptr<CGenImage>& slot, const CGenImage& image)
{
    if (slot == nullptr || !slot->IsValid() || slot->fType != image.fType || slot->fChannels != image.fChannels ||
        slot->fWidth != image.fWidth || slot->fHeight != image.fHeight)
        slot = std::make_unique<CGenImage>(image, CGenImage::kCopy);
    else
        CopyImageData(*slot, image);
    return *slot;
}

}  // namespace

// Defined here, where CGenImage is a complete type, because the unique_ptr members need that to
// delete their images and the header only declares the class.
sDustGainWorkspace::sDustGainWorkspace() = default;
sDustGainWorkspace::~sDustGainWorkspace() = default;

bool EstimateDustGain(const CDustPoint& spot, const CGenImage& source, CGenImage& gain, const CMatrix3x3& matrix)
{
    sDustGainWorkspace workspace;
    return EstimateDustGain(spot, source, gain, matrix, workspace);
}

bool EstimateDustGain(const CDustPoint& spot, const CGenImage& source, CGenImage& gain, const CMatrix3x3& matrix,
                      sDustGainWorkspace& workspace)
{
    const int32_t w = source.fWidth;
    if (!source.IsValid() || source.fType != kTypeUShort || (source.fChannels != 3 && source.fChannels != 1) ||
        source.fHeight != w || !IsFloatImage(gain, 3) || gain.fWidth != w || gain.fHeight != w || !spot.IsUsable()) {
        DebugLog("Error! EstimateDustGain() needs a square 16-bit window of 1 or 3 channels, a float gain image of "
                 "its size and a usable spot (window %dx%d, %d channels)",
                 source.fWidth, source.fHeight, source.fChannels);
        return false;
    }
    const double r = spot.GetRadius();
    const float c = float(w) * 0.5f;
    // The ring lies between the disk's radius and the circle that touches the window's edges, so
    // the corners of the window belong to neither.
    const float r2 = float(r * r), c2 = c * c;
    auto dist2 = [c](int32_t x, int32_t y) {
        const float dx = float(x) - c, dy = float(y) - c;
        return dx * dx + dy * dy;
    };

    // 1. The source as floats.
    CGenImage* const work = &ZeroedImage(workspace.images[0], w, 3);
    for (int32_t y = 0; y < w; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const uint16_t* s = UShortPixel(source, x, y);
            float* p = FloatPixel(*work, x, y);
            // A grey window is repeated into three channels, so that the steps after this one need
            // no second path.
            for (int32_t ch = 0; ch < 3; ++ch)
                p[ch] = float(s[source.fChannels == 3 ? ch : 0]);
        }
    }
    // 2. The mean level of the ring around the disk.
    double sum = 0, count = 0;
    for (int32_t y = 0; y < w; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const float d2 = dist2(x, y);
            if (r2 <= d2 && d2 <= c2) {
                const float* p = FloatPixel(*work, x, y);
                sum += double(p[0]) + p[1] + p[2];
                count += 3;
            }
        }
    }
    // A black or empty ring has no level to normalise by; the colours are then taken as they are.
    const double mean = count > 0 && sum > 0 ? sum / count : 1.0;
    // 3. Luminance and chromaticity.
    CGenImage* const chroma = &ZeroedImage(workspace.images[1], w, 3);
    for (int32_t y = 0; y < w; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const float* p = FloatPixel(*work, x, y);
            // Dividing by the ring's mean brings the surroundings to a level near 1, so fixed
            // limits such as 0.001 in the sweeps do not depend on how bright the picture is.
            const CVector3 xyz = matrix * CVector3(p[0] / mean, p[1] / mean, p[2] / mean);
            const double total = xyz.x + xyz.y + xyz.z;
            float* t = FloatPixel(*chroma, x, y);
            t[0] = float(xyz.y);
            // A black pixel has no chromaticity; 0 for both coordinates avoids a NaN, which would
            // fail every colour comparison in FitPlanes.
            t[1] = total != 0 && std::isfinite(total) ? float(xyz.x / total) : 0.0f;
            t[2] = total != 0 && std::isfinite(total) ? float(xyz.y / total) : 0.0f;
        }
    }
    // 4. The initial gain: unknown inside the disk, known (gain 1) outside.
    for (int32_t y = 0; y < w; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            float* g = FloatPixel(gain, x, y);
            g[0] = dist2(x, y) < r2 ? 0.0f : 1.0f;
            g[1] = 1.0f;
            g[2] = 0.0f;
        }
    }
    // 5. The pass states start from the initial gain.
    CGenImage& initial = CopiedImage(workspace.images[2], gain);
    CGenImage& stateA = CopiedImage(workspace.images[3], gain);
    CGenImage& stateB = CopiedImage(workspace.images[4], gain);
    CGenImage& stateC = CopiedImage(workspace.images[5], gain);
    CGenImage& stateD = CopiedImage(workspace.images[6], gain);
    CGenImage* const planes = &ZeroedImage(workspace.images[7], w, 4);
    CGenImage* const unrotated = &ZeroedImage(workspace.images[8], w, 4);
    if (!initial.IsValid() || !stateA.IsValid() || !stateB.IsValid() || !stateC.IsValid() || !stateD.IsValid() ||
        !planes->IsValid() || !unrotated->IsValid() || !work->IsValid() || !chroma->IsValid())
        return false;

    // Amount 2 gives int(5.1) = 5 iterations, amount 6 gives 9, which the next step caps at 8. If
    // the count is not positive, the gain stays 1 everywhere and the call still succeeds.
    const int32_t iterations = int32_t(spot.GetAmount() + 3.1);
    if (iterations <= 0)
        return true;
    const int32_t lastIteration = std::min(iterations, 8);
    int32_t lo = 0, hi = 0, lo2 = 0, hi2 = 0;
    Band(spot, w, 1, 0, lo, hi);
    // The inset of 1 is needed by the 3 x 3 smoothing, which reads one pixel beyond this band on
    // every side.
    Band(spot, w, 2, 1, lo2, hi2);
    // Amount 2 gives a limit of 1.025. A heavier spot gets a limit closer to 1 and so goes on for
    // smaller improvements.
    double limit = 1 + 0.05 / spot.GetAmount();
    if (gDebugManager != nullptr && gDebugManager->IsKeySet("maxGainLimit"))
        limit = gDebugManager->GetDouble("maxGainLimit", limit);
    // A start value far above usual gains keeps the stop test from ending the first iteration.
    float prev = 100;
    for (int32_t u = 1;; ++u) {
        // The median window shrinks from 7 x 7 to 5 x 5 and 3 x 3, and from the fourth iteration
        // on there is no filtering.
        const int32_t h = std::max(4 - u, 0);
        // Only the luminance is smoothed; the chromaticities that group the pixels stay as
        // computed. The filter works in place, so later iterations start from luminance that is
        // already smoothed.
        MedianFilterChannel(spot, *chroma, 0, h);
        // Every iteration starts again from gain 1, because FitPlanes has already applied the
        // cumulative gain. What the sweeps find is therefore a further factor, not the total.
        CopyImageData(stateA, initial);
        CopyImageData(stateB, initial);
        CopyImageData(stateC, initial);
        CopyImageData(stateD, initial);
        const float e = FitPlanes(*chroma, gain, *planes, r2, c2, c);
        // The square of u tightens the tolerance from one iteration to the next. With e = 0.001
        // the slope term 1 / threshold / 2500 is 0.4 for u = 1 and 0.1 for u = 2.
        const float threshold = e * float(u) * float(u);

        PropagateGainPass(spot, w, stateA, *planes, 0, threshold);
        InterpolateGainGaps(spot, w, stateA, 0);
        // The planes at 0 degrees are kept here, because the turns below overwrite planes and each
        // must start from the unturned ones.
        CopyImageData(*unrotated, *planes);
        RotatePlaneCoefficients(*unrotated, 180, *planes);
        PropagateGainPass(spot, w, stateC, *planes, 180, threshold);
        InterpolateGainGaps(spot, w, stateC, 180);
        // The forward (0) and backward (180) results meet across the columns of the band.
        if (lo < hi) {
            // At 0 the sweep moves along x from the left and at 180 from the right, so the fade
            // runs over columns: stateA keeps the left part and stateC takes the right one.
            // BlendSweepResults at angle 0 fades over rows and does not fit here.
            const int32_t k = int32_t((hi - lo) * 0.3);
            const int32_t s = lo + k, t = hi - k;
            for (int32_t y = lo; y < hi; ++y) {
                for (int32_t x = s; x < hi; ++x) {
                    float* pa = FloatPixel(stateA, x, y);
                    const float* pc = FloatPixel(stateC, x, y);
                    if (x < t) {
                        const float f = float(x - s) / float(t - s);
                        pa[0] = pa[0] * (1 - f) + pc[0] * f;
                        pa[1] = pa[1] * (1 - f) + pc[1] * f;
                    } else if (k > 0) {
                        pa[0] = pc[0];
                        pa[1] = pc[1];
                    }
                }
            }
        }
        RotatePlaneCoefficients(*unrotated, 90, *planes);
        PropagateGainPass(spot, w, stateB, *planes, 90, threshold);
        InterpolateGainGaps(spot, w, stateB, 90);
        RotatePlaneCoefficients(*unrotated, 270, *planes);
        PropagateGainPass(spot, w, stateD, *planes, 270, threshold);
        InterpolateGainGaps(spot, w, stateD, 270);
        // The columns of the sweep at 90 run down the window and those at 270 run up it, so this
        // pair is faded over the rows of the unturned frame.
        BlendSweepResults(stateB, stateD, lo, hi, 0);

        // Both directions averaged, then smoothed by confidence over each 3 x 3 neighbourhood.
        for (int32_t y = lo2; y < hi2; ++y) {
            for (int32_t x = lo2; x < hi2; ++x) {
                float* pa = FloatPixel(stateA, x, y);
                const float* pb = FloatPixel(stateB, x, y);
                pa[0] = (pa[0] + pb[0]) * 0.5f;
                pa[1] = (pa[1] + pb[1]) * 0.5f;
            }
        }
        for (int32_t y = lo2; y < hi2; ++y) {
            for (int32_t x = lo2; x < hi2; ++x) {
                float weights = 0, weighted = 0;
                for (int32_t dy = -1; dy <= 1; ++dy) {
                    for (int32_t dx = -1; dx <= 1; ++dx) {
                        const float* pa = FloatPixel(stateA, x + dx, y + dy);
                        // The added 0.01 keeps the sum of weights above 0 where all nine pixels
                        // are undetermined, which then gives their plain mean. Elsewhere a pixel
                        // of confidence 1 weighs 1.01 against 0.01 for a filled gap.
                        weights += pa[0] + 0.01f;
                        weighted += (pa[0] + 0.01f) * pa[1];
                    }
                }
                // The result goes to stateB, whose gains have already been averaged into stateA,
                // so that the neighbours still to come read unsmoothed values.
                FloatPixel(stateB, x, y)[1] = weighted / weights;
            }
        }
        float m = 1.0f;
        for (int32_t y = lo2; y < hi2; ++y) {
            for (int32_t x = lo2; x < hi2; ++x) {
                const float v = FloatPixel(stateB, x, y)[1];
                FloatPixel(stateA, x, y)[1] = v;
                m = std::max(m, v);
            }
        }
        // Stop when the largest gain no longer grows by the limit's factor.
        const bool stop = float(limit) > prev / m;
        // The factors of the stopping iteration are dropped. Over the rest of the window stateA
        // still holds gain 1, so multiplying all of it changes nothing outside the band.
        if (!stop) {
            for (int32_t y = 0; y < w; ++y)
                for (int32_t x = 0; x < w; ++x)
                    FloatPixel(gain, x, y)[1] *= FloatPixel(stateA, x, y)[1];
        }
        // The median also runs in the stopping iteration, so the gain of the earlier ones is still
        // smoothed with that iteration's h.
        MedianFilterChannel(spot, gain, 1, h);
        if (stop || u >= lastIteration)
            break;
        prev = m;
    }
    return true;
}

// ---- colour matrix ------------------------------------------------------------------------

void SetDustColorMatrixProvider(DustColorMatrixProvider provider)
{
    MatrixSlot().Set(std::move(provider));
}

CMatrix3x3 GetDustColorMatrix(int32_t kelvin, int32_t sensorType, int32_t variant, int32_t flag)
{
    DustColorMatrixProvider provider = MatrixSlot().Get();
    if (provider)
        return provider(kelvin, sensorType, variant, flag);
    static std::atomic<bool> logged{false};
    // The exchange lets a single thread log, even when several ask for the matrix at once.
    if (!logged.exchange(true))
        DebugLog("GetDustColorMatrix() no sensor colour matrices are registered; dust is estimated with the identity");
    return CMatrix3x3();
}

// ---- CDust --------------------------------------------------------------------------------

CDust::CDust(const CXRect& rect, uint16_t* buffer, const CMatrix3x3& matrix, int32_t channels, int32_t lineBytes)
    : fOrigin(rect.left, rect.top),
      fMatrix(matrix),
      fImage(std::make_unique<CGenImage>(std::max(rect.GetWidth(), 0), std::max(rect.GetHeight(), 0), channels,
                                         kTypeUShort, CGenImage::kWrap, buffer, lineBytes))
{
}

// Defaulted here and not in the header, since deleting fImage needs the complete CGenImage.
CDust::~CDust() = default;

CXRect CDust::GetWindowRect(const CDustPoint& spot) const
{
    if (!spot.IsUsable())
        return {};
    // A spot at (100.7, 50.2) with radius 8.5 and margin 10 grows by int(18.5) = 18, giving 82 to
    // 118 across and 32 to 68 down before the origin is taken off. The window is not clipped to
    // the image, so a spot near an edge can reach outside it.
    const int32_t grow = int32_t(fMargin + spot.GetRadius());
    CXRect window(int32_t(spot.GetX()), int32_t(spot.GetY()), int32_t(spot.GetX()), int32_t(spot.GetY()));
    window.Inset(-grow, -grow);
    window.Offset(-fOrigin.x, -fOrigin.y);
    return window;
}

bool CDust::ComputeGainMap(CDustPoint& spot, int32_t side)
{
    if (!spot.IsUsable() || side <= 0 || !fImage->IsValid()) {
        DebugLog("Error! CDust::ComputeGainMap() spot at %fx%f radius %f amount %f: no window to estimate",
                 spot.GetX(), spot.GetY(), spot.GetRadius(), spot.GetAmount());
        return false;
    }
    CGenImage window(0, side, 0, side, *fImage, nullptr, 1);
    auto gain = NewFloatImage(side, side, 3);
    if (!window.IsValid() || !gain->IsValid() || !EstimateDustGain(spot, window, *gain, fMatrix))
        return false;
    const int32_t n = spot.GetGainMapSide();
    // Every cell starts at 1 and the loops leave out the outermost ones, so the correction ends in
    // a border that changes nothing.
    std::vector<float> map(size_t(n) * size_t(n), 1.0f);
    for (int32_t i = 1; i + 1 < n; ++i) {
        for (int32_t j = 1; j + 1 < n; ++j) {
            // The map starts fMargin pixels inside the window. With radius 8 and margin 10 the map
            // side is 16 and the window side 36, so cell 8 reads pixel 18, the centre in both.
            const int32_t x = fMargin + j, y = fMargin + i;
            // Cells that would fall outside a smaller window keep the gain 1.
            if (x < side && y < side)
                map[size_t(i) * size_t(n) + size_t(j)] = FloatPixel(*gain, x, y)[1];
        }
    }
    spot.SetGainMap(map.data(), uint32_t(map.size()));
    return true;
}

ResultCode ComputeDustGainMaps(const std::vector<uint16_t*>& buffers, tDustPoints& spots, int32_t channels)
{
    // More spots than buffers are accepted; the spots beyond the last buffer are not touched.
    if (buffers.empty() || spots.size() < buffers.size()) {
        DebugLog("Error! ComputeDustGainMaps() %zu buffers for %zu spots", buffers.size(), spots.size());
        return kVarERROR;
    }
    // One matrix for every camera: the windows are rendered images, not sensor data.
    const CMatrix3x3 matrix = GetDustColorMatrix(5000, 11, 4, 0);
    for (size_t i = 0; i < buffers.size(); ++i) {
        const int32_t side = spots[i].GetWindowSize();
        if (side <= 0 || buffers[i] == nullptr) {
            DebugLog("Error! ComputeDustGainMaps() spot %zu at %fx%f radius %f amount %f has no window; skipped", i,
                     spots[i].GetX(), spots[i].GetY(), spots[i].GetRadius(), spots[i].GetAmount());
            continue;
        }
        // The buffer is the window itself, so its origin is (0, 0), and its rows are taken as
        // packed.
        CDust dust(CXRect(0, 0, side, side), buffers[i], matrix, channels);
        // The result is not checked: a spot whose estimate fails is not given a new map, the
        // remaining spots are still handled, and the call returns kVarOK.
        dust.ComputeGainMap(spots[i], side);
    }
    return kVarOK;
}

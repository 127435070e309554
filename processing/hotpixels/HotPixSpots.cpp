// Dark-spot operations of CHotPixelNr: the scan over 37 x 37 windows, the merge of near
// duplicates, the measurement of a spot's gains with its gain-surface fit, and the correction.
//
// Colour classes follow the sample's parity alone, (x & 1) + (y & 1): 1 is green, 0 and 2 the
// two other colours; the mosaic's Bayer phase is not consulted. Neighbours are addressed as
// the centre plus dx + dy * fSrcLineWidth samples, so every image read here must have rows of
// exactly fSrcLineWidth samples.

#include "processing/hotpixels/HotPixelNr.h"

#include "core/foundation/DebugManager.h"
#include "core/image/LeastSquares.h"

#include <algorithm>
#include <cstring>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int32_t kSpotWindow = 37;
// A 37 x 37 window reaches 18 samples to each side of its centre (2 * 18 + 1), so a centre must
// lie at least 18 inside the image.
constexpr int32_t kSpotHalf = 18;
constexpr int32_t kSpotReach = 8;  // the correction's half width
// The pairs 0 <= b <= a <= 8 number 9 * 10 / 2 = 45. It must match kSpotReach, because
// OffsetClasses() fills its table by an index computed from a and b.
constexpr int32_t kOffsetClasses = 45;
// Both tables are indexed by the measured radius. The first holds the highest polynomial degree to
// try, the second the number of samples that must be left over beyond the polynomial's terms.
constexpr int32_t kSpotFitDegree[9] = {0, 0, 4, 6, 8, 8, 8, 8, 8};
constexpr int32_t kSpotFitReserve[9] = {0, 0, 4, 8, 16, 32, 64, 128, 256};

int32_t ColourClass(int32_t x, int32_t y)
{
    // Parity is taken with & 1, so classes 0 and 2 lie on the diagonals of a green site and
    // alternate by row. A step of two in x or y keeps the class.
    return (x & 1) + (y & 1);
}

// A debug value whose default is not 0: read with the default 0 when its key is set.
double SpotValue(const char* key, double defaultValue)
{
    if (gDebugManager == nullptr || !gDebugManager->IsKeySet(key))
        return defaultValue;
    return gDebugManager->GetDouble(key, 0.0);
}

bool SpotKey(const char* key)
{
    return gDebugManager != nullptr && gDebugManager->IsKeySet(key);
}

struct sSpotLimits {
    double lowLinFact;
    double lowSdFact;
    double cvLimit;
};

// The limits are read from the debug keys on each call, so one run works with one fixed set. A key
// that is set replaces the default given here.
sSpotLimits ReadSpotLimits()
{
    return {SpotValue("lowLinfact", 0.97), SpotValue("lowSdfact", 0.5), SpotValue("vCLim", 0.07)};
}

// Count, sum and sum of squares per colour class.
struct sClassSums {
    int32_t count[3] = {0, 0, 0};
    double sum[3] = {0, 0, 0};
    double sumSq[3] = {0, 0, 0};

    void Add(int32_t c, double v)
    {
        ++count[c];
        sum[c] += v;
        sumSq[c] += v * v;
    }
    // Only the sign's direction matters for the counts, while the sums are scaled by it, so
    // callers pass 1 or -1. Samples are 16-bit integers, and the squares of a 37 x 37 window total
    // below 6e12, so adding and later subtracting a column is exact in double and the sliding
    // window gathers no rounding drift.
    void Add(const sClassSums& o, double sign)
    {
        for (int c = 0; c < 3; ++c) {
            count[c] += sign > 0 ? o.count[c] : -o.count[c];
            sum[c] += sign * o.sum[c];
            sumSq[c] += sign * o.sumSq[c];
        }
    }
};

// Mean and population SD of n samples; mean 0 and SD -1 without samples.
void MeanSd(int32_t n, double sum, double sumSq, double& mean, double& sd)
{
    if (n <= 0) {
        mean = 0.0;
        sd = -1.0;
        return;
    }
    mean = sum / n;
    const double var = sumSq / n - mean * mean;
    // Rounding can push the variance of nearly equal samples slightly below 0, and the square root
    // of that would be NaN.
    sd = var < 0.0 ? 0.0 : std::sqrt(var);
}

// The spot code indexes neighbours as dx + dy * stride in 16-bit samples. That is valid only for
// one channel, two bytes a sample and rows of exactly stride samples, so this must hold before a
// buffer is indexed.
bool HasSpotGeometry(const CMosaicImage& image, int32_t stride)
{
    return image.fBuffer.pV != nullptr && image.fChannels == 1 && image.fElemsize == 2 && stride > 0 &&
           int64_t(image.fLineBytes) == 2 * int64_t(stride) && image.fWidth <= stride;
}

// The position test of (x, y) against the window totals; a candidate is appended to list.
void TestSpotPosition(const uint16_t* base, int32_t stride, int32_t x, int32_t y, const sClassSums& window,
                      const sSpotLimits& limits, SpotCandidateList& list)
{
    double m = 0.0;
    double sd = -1.0;
    MeanSd(window.count[1], window.sum[1], window.sumSq[1], m, sd);
    // The green variation of the whole window decides first. The added 1 keeps the divisor
    // positive for a black window; a perfectly flat window gives 0 and a window without green
    // samples a negative value, and both are refused. A mean of 999 with an SD of 50 gives 0.05,
    // which passes the default limit of 0.07.
    const double cv = sd / (m + 1.0);
    if (!(cv > 0.0 && cv < limits.cvLimit))
        return;

    const uint16_t* centre = base + int64_t(y) * stride + x;
    auto v = [&](int32_t dx, int32_t dy) { return double(centre[dx + int64_t(dy) * stride]); };
    sClassSums near;
    double gradX[3] = {0, 0, 0};
    double gradY[3] = {0, 0, 0};
    for (int32_t dy = -2; dy <= 2; ++dy)
        for (int32_t dx = -2; dx <= 2; ++dx) {
            const int32_t c = ColourClass(x + dx, y + dy);
            const double value = v(dx, dy);
            near.Add(c, value);
            // First moments of each colour about the centre. The positions of a class are
            // symmetric in the 5 x 5 block, so an even patch gives 0 and a slope gives a value
            // signed by its direction.
            gradX[c] += dx * value;
            gradY[c] += dy * value;
        }
    double nearMean[3], nearSD[3], farMean[3], farSD[3];
    bool dark = false;
    for (int c = 0; c < 3; ++c) {
        MeanSd(near.count[c], near.sum[c], near.sumSq[c], nearMean[c], nearSD[c]);
        // The far figures come from subtracting the 5 x 5 block from the window totals, which
        // avoids a second walk over the 37 x 37 samples.
        MeanSd(window.count[c] - near.count[c], window.sum[c] - near.sum[c], window.sumSq[c] - near.sumSq[c],
               farMean[c], farSD[c]);
        // The near mean must fall below both limits, and one colour doing so is enough. With a far
        // mean of 1000 and an SD of 80 the defaults give 970 and 960, so 965 does not count as
        // dark and 955 does.
        if (nearMean[c] < std::min(limits.lowLinFact * farMean[c], farMean[c] - limits.lowSdFact * farSD[c]))
            dark = true;
    }
    if (!dark)
        return;

    // Both branches compare green samples with green samples: a green centre takes itself and its
    // diagonals, another centre its four direct neighbours. The surrounding eight greens form the
    // outer mean, so the test is about shape and not about colour.
    double inner = 0.0;
    double outer = 0.0;
    if (ColourClass(x, y) == 1) {
        inner = (v(0, 0) + v(-1, -1) + v(1, -1) + v(-1, 1) + v(1, 1)) / 5;
        outer = (v(-2, -2) + v(0, -2) + v(2, -2) + v(-2, 0) + v(2, 0) + v(-2, 2) + v(0, 2) + v(2, 2)) * 0.125;
    } else {
        inner = (v(0, -1) + v(-1, 0) + v(1, 0) + v(0, 1)) * 0.25;
        outer = (v(-1, -2) + v(1, -2) + v(-2, -1) + v(2, -1) + v(-2, 1) + v(2, 1) + v(-1, 2) + v(1, 2)) * 0.125;
    }
    // The inner mean must be more than 2 percent below the outer one, which drops places that are
    // dark as a whole without dipping at the centre. The zero test comes first because it guards
    // the division.
    if (outer == 0.0 || !(inner / outer < 0.98))
        return;

    auto candidate = std::make_unique<sSpotCandidate>();
    candidate->x = x;
    candidate->y = y;
    for (int c = 0; c < 3; ++c) {
        candidate->nearMean[c] = nearMean[c];
        candidate->nearSD[c] = nearSD[c];
        candidate->farMean[c] = farMean[c];
        candidate->farSD[c] = farSD[c];
        // Dividing by the near mean makes the gradients relative, so that MergeSpotCandidates()
        // can compare the energies of spots of different brightness.
        candidate->gradX[c] = gradX[c] / nearMean[c];
        candidate->gradY[c] = gradY[c] / nearMean[c];
    }
    list.push_back(std::move(candidate));
}

// Centre rows rowBegin..rowEnd and columns colBegin..colEnd (inclusive), each at least 18
// samples inside the image. The 37 x 37 window statistics are kept per window column in a ring
// of slots, rebuilt once per row and moved one column at a time. False when a sum of squares
// turns negative, which only arithmetic gone wrong can do.
bool ScanSpots(const uint16_t* base, int32_t stride, int32_t rowBegin, int32_t rowEnd, int32_t colBegin,
               int32_t colEnd, const sSpotLimits& limits, SpotCandidateList& list)
{
    std::array<sClassSums, kSpotWindow> slots;
    auto fillSlot = [&](sClassSums& slot, int32_t column, int32_t y) {
        slot = sClassSums{};
        for (int32_t r = y - kSpotHalf; r <= y + kSpotHalf; ++r)
            slot.Add(ColourClass(column, r), double(base[int64_t(r) * stride + column]));
    };
    // Rows are visited from top to bottom and candidates appended as found, so the list comes out
    // sorted by y. MergeSpotCandidates() depends on that order to end its search early.
    for (int32_t y = rowBegin; y <= rowEnd; ++y) {
        sClassSums window;
        for (int32_t i = 0; i < kSpotWindow; ++i) {
            fillSlot(slots[size_t(i)], colBegin - kSpotHalf + i, y);
            window.Add(slots[size_t(i)], 1.0);
        }
        int32_t oldest = 0;
        for (int32_t x = colBegin; x <= colEnd; ++x) {
            TestSpotPosition(base, stride, x, y, window, limits, list);
            // Leaving here keeps the next step from reading column colEnd + 19, which may lie
            // outside the image.
            if (x == colEnd)
                break;
            // The slot of the leftmost column is subtracted before it is refilled, since the
            // refill destroys its sums. At x = 18 the window holds columns 0 to 36; slot 0 gives
            // up column 0 and takes column 37, and slot 1 becomes the oldest.
            window.Add(slots[size_t(oldest)], -1.0);
            fillSlot(slots[size_t(oldest)], x + kSpotHalf + 1, y);
            window.Add(slots[size_t(oldest)], 1.0);
            oldest = (oldest + 1) % kSpotWindow;
            for (int c = 0; c < 3; ++c)
                if (window.sumSq[c] < 0.0) {
                    DebugTrace("Error! CHotPixelNr::ScanSpots() sum of squares %g below 0 at %d %d", window.sumSq[c],
                               x, y);
                    return false;
                }
        }
    }
    return true;
}

// The offsets of the 45 classes (a, b), 0 <= b <= a <= 8, in index order k = a(a + 1)/2 + b.
struct sOffsetClass {
    // The class collects the mirrored and swapped forms of (a, b), which lie at the same distance
    // from the centre. There is 1 offset for (0, 0), 4 when b is 0 or equals a, and 8 otherwise;
    // together the 45 classes cover the 17 x 17 = 289 positions once each.
    int32_t a = 0;
    int32_t b = 0;
    int32_t count = 0;
    int32_t dx[8] = {};
    int32_t dy[8] = {};
};

const std::array<sOffsetClass, kOffsetClasses>& OffsetClasses()
{
    // Built on the first call and shared from then on; the language makes this initialisation safe
    // across threads. The class (3, 1) lands at index 3 * 4 / 2 + 1 = 7.
    static const std::array<sOffsetClass, kOffsetClasses> classes = [] {
        std::array<sOffsetClass, kOffsetClasses> t{};
        for (int32_t a = 0; a <= kSpotReach; ++a)
            for (int32_t b = 0; b <= a; ++b) {
                sOffsetClass& oc = t[size_t(a * (a + 1) / 2 + b)];
                oc.a = a;
                oc.b = b;
                auto add = [&oc](int32_t dx, int32_t dy) {
                    // With b = 0 or a = b several sign choices give the same offset. Storing it
                    // once matters because MeasureSpot() picks its averaging weight from count.
                    for (int32_t i = 0; i < oc.count; ++i)
                        if (oc.dx[i] == dx && oc.dy[i] == dy)
                            return;
                    oc.dx[oc.count] = dx;
                    oc.dy[oc.count] = dy;
                    ++oc.count;
                };
                for (int32_t sa : {1, -1})
                    for (int32_t sb : {1, -1}) {
                        add(sa * a, sb * b);
                        add(sb * b, sa * a);
                    }
            }
        return t;
    }();
    return classes;
}

// An empty polyCoef is the mark of a candidate without a fit, and CorrectSpots() leaves such a
// candidate's pixels alone unless it works with class gains.
void ClearSurface(sSpotCandidate& c)
{
    c.polyDegree = -1;
    c.polyTerms = 0;
    c.polyResidual = -1.0;
    c.polyCoef.reset();
}

}  // namespace

int32_t CHotPixelNr::PolyTermCount(int32_t n)
{
    return n < 0 ? 0 : PolyTermCountUnchecked(n);
}

int32_t CHotPixelNr::PolyTermCountUnchecked(int32_t n)
{
    // Wrapping 32-bit product, as the callers of the unchecked form expect.
    return int32_t(uint32_t(n + 1) * uint32_t(n + 2)) / 2;
}

// The inverse of the term count: the largest degree whose (d + 1)(d + 2) / 2 terms fit into t. For
// t = 28 the root is 7.5 and the result 6; for t = 27 it is about 7.37 and the result 5. For t = 0
// it gives -1, as not even a constant fits.
int32_t CHotPixelNr::PolyDegreeForTerms(int32_t t)
{
    if (t < 0)
        return -1;
    return int32_t(std::trunc(std::sqrt(2.0 * t + 0.25) - 1.5));
}

bool CHotPixelNr::AttachBuffer(int32_t width, int32_t height, uint16_t* buffer)
{
    // Bad arguments are refused before a member is touched, so an image attached earlier stays in
    // place.
    if (buffer == nullptr || width <= 0 || height <= 0) {
        DebugTrace("Error! CHotPixelNr::AttachBuffer() buffer %p of %d x %d refused", static_cast<void*>(buffer), width,
                   height);
        return false;
    }
    fImage = std::make_unique<CMosaicImage>(width, height, 1, 1, CGenImage::kWrap, buffer, -1, 0);
    // The spot operations address rows by fSrcLineWidth: it must be this image's row length.
    fSrcWidth = width;
    fSrcHeight = height;
    fSrcLineWidth = width;
    return true;
}

// Walks outwards from the centre through the offset classes, taking each one's gain as background
// mean over class mean, until the gain drops below 1. The single samples gathered on the way then
// feed a polynomial surface of the gain. Surface and radius are cleared first, so an early return
// leaves no result of a former measurement.
void CHotPixelNr::MeasureSpot(const CMosaicImage& image, sSpotCandidate& cand)
{
    cand.radius = 0;
    cand.firstBelowOne = 0;
    ClearSurface(cand);
    // Classes the walk does not reach keep a gain of 1: the class-gain correction leaves them be.
    for (double& g : cand.classGain)
        g = 1.0;
    const int32_t x = cand.x;
    const int32_t y = cand.y;
    if (!HasSpotGeometry(image, fSrcLineWidth) || x < kSpotHalf || y < kSpotHalf || x > image.fWidth - 1 - kSpotHalf ||
        y > image.fHeight - 1 - kSpotHalf) {
        DebugTrace("Error! CHotPixelNr::MeasureSpot() candidate %d %d skipped: not 18 inside the %d x %d image of "
                   "%d bytes a row (stride %d)",
                   x, y, image.fWidth, image.fHeight, image.fLineBytes, fSrcLineWidth);
        return;
    }
    const int64_t stride = fSrcLineWidth;
    const uint16_t* centre = image.fBuffer.pUS + int64_t(y) * stride + x;
    auto v = [&](int32_t dx, int32_t dy) { return centre[dx + dy * stride]; };

    // Background: the four 16 x 16 corner blocks of the 37 x 37 window.
    sClassSums far;
    for (int32_t dy = -kSpotHalf; dy <= kSpotHalf; ++dy) {
        // Leaving out the rows and columns within 2 of the centre keeps the spot's core and the
        // cross through it out of the background. Distances 3 to 18 give the 16 samples of a
        // block's side.
        if (std::abs(dy) < 3)
            continue;
        for (int32_t dx = -kSpotHalf; dx <= kSpotHalf; ++dx)
            if (std::abs(dx) >= 3)
                far.Add(ColourClass(x + dx, y + dy), double(v(dx, dy)));
    }
    sClassSums near;
    for (int32_t dy = -2; dy <= 2; ++dy)
        for (int32_t dx = -2; dx <= 2; ++dx)
            near.Add(ColourClass(x + dx, y + dy), double(v(dx, dy)));
    for (int c = 0; c < 3; ++c) {
        // These replace the scan's figures, whose far part was the whole window less the 5 x 5
        // block.
        MeanSd(far.count[c], far.sum[c], far.sumSq[c], cand.farMean[c], cand.farSD[c]);
        MeanSd(near.count[c], near.sum[c], near.sumSq[c], cand.nearMean[c], cand.nearSD[c]);
    }

    std::vector<double> sx, sy, sv;
    sx.reserve(289);
    sy.reserve(289);
    sv.reserve(289);
    auto addSample = [&](int32_t dx, int32_t dy, double gain) {
        sx.push_back(dx);
        sy.push_back(dy);
        sv.push_back(gain);
    };
    const bool greenCentre = ColourClass(x, y) == 1;
    const int32_t centreClass = ColourClass(x, y);
    const int32_t horizontal = ColourClass(x + 1, y);  // green centre: its left and right neighbours
    const int32_t vertical = ColourClass(x, y + 1);
    static constexpr int32_t kStopAfter[] = {5, 8, 13, 19, 26, 34};
    int32_t stopRing = 0;
    for (int32_t k = 0; k < kOffsetClasses; ++k) {
        const sOffsetClass& oc = OffsetClasses()[size_t(k)];
        // A class with b = 0 opens a new ring, so radius equals the a of the class being measured.
        if (oc.b == 0 && oc.a >= 1)
            ++cand.radius;
        double gain = 1.0;
        if (k == 0) {
            const uint16_t c0 = v(0, 0);
            // A centre of 0 has no finite gain. Its class gain stays 1, and only a green centre
            // still adds a sample, with that same gain.
            if (c0 > 0) {
                gain = cand.farMean[centreClass] / c0;
                addSample(0, 0, gain);
            } else if (greenCentre) {
                addSample(0, 0, 1.0);
            }
        } else if (greenCentre && ((oc.a + oc.b) & 1) != 0) {
            // Two colours: the horizontal one where dx is odd, the vertical one where dy is.
            double sumH = 0.0, sumV = 0.0;
            int32_t nH = 0, nV = 0;
            for (int32_t i = 0; i < oc.count; ++i) {
                const double value = v(oc.dx[i], oc.dy[i]);
                if ((oc.dx[i] & 1) != 0) {
                    sumH += value;
                    ++nH;
                } else {
                    sumV += value;
                    ++nV;
                }
            }
            // A class with b = 0 has two offsets of each colour, any other class here has four,
            // hence the weights of a half and a quarter.
            const double avgH = sumH * (nH == 2 ? 0.5 : 0.25);
            const double avgV = sumV * (nV == 2 ? 0.5 : 0.25);
            if (avgH > 0.0 && avgV > 0.0) {
                // One gain stands for both colours: 400 / 320 = 1.25 and 600 / 500 = 1.2 give
                // 1.225. If either average is 0 the class keeps a gain of 1 and adds no samples.
                gain = (cand.farMean[horizontal] / avgH + cand.farMean[vertical] / avgV) * 0.5;
                for (int32_t i = 0; i < oc.count; ++i) {
                    const uint16_t value = v(oc.dx[i], oc.dy[i]);
                    // A pixel of 0 would give an infinite gain and a fit of NaN: it adds no sample.
                    if (value == 0)
                        continue;
                    const int32_t colour = (oc.dx[i] & 1) != 0 ? horizontal : vertical;
                    addSample(oc.dx[i], oc.dy[i], cand.farMean[colour] / value);
                }
            }
        } else {
            // The offsets of these classes share one colour, so the first one decides it. Index 0
            // was handled above, which leaves a count of 4 or 8 for the weight below.
            const int32_t colour = ColourClass(x + oc.dx[0], y + oc.dy[0]);
            double sum = 0.0;
            for (int32_t i = 0; i < oc.count; ++i)
                sum += v(oc.dx[i], oc.dy[i]);
            const double avg = sum * (oc.count == 4 ? 0.25 : 0.125);
            if (avg > 0.0) {
                gain = cand.farMean[colour] / avg;
                for (int32_t i = 0; i < oc.count; ++i) {
                    const uint16_t value = v(oc.dx[i], oc.dy[i]);
                    if (value == 0)
                        continue;
                    addSample(oc.dx[i], oc.dy[i], cand.farMean[colour] / value);
                }
            }
        }
        cand.classGain[k] = gain;
        // A gain below 1 means the class is brighter than the background, so the spot has ended.
        // Starting at index 3 ignores the innermost classes and lets 0 mean that no such class was
        // found.
        if (k >= 3 && gain < 1.0 && cand.firstBelowOne == 0) {
            cand.firstBelowOne = uint32_t(k);
            stopRing = cand.radius + 1;
        }
        // The walk goes one ring past the first gain below 1, and from ring 3 on it stops just
        // before that ring's corner class. If the gain first drops at index 7, in ring 3, the walk
        // ends after index 13, the class (4, 3).
        if (std::find(std::begin(kStopAfter), std::end(kStopAfter), k) != std::end(kStopAfter) &&
            stopRing == cand.radius)
            break;
    }

    const int32_t n = int32_t(sv.size());
    // The clamp keeps the radius inside the two tables.
    const int32_t r = std::clamp(cand.radius, 2, kSpotReach);
    if (n < kSpotFitReserve[r])
        return;
    int32_t d = kSpotFitDegree[r];
    // The degree shrinks until its terms fit into the samples beyond the reserve. With radius 8
    // and all 289 samples, 33 are left, which allows degree 6 with 28 terms and not the table's 8
    // with 45.
    d = std::min(d, PolyDegreeForTerms(n - kSpotFitReserve[r]));
    d = std::min(d, 8);
    // A surface of degree 2 or less is not fitted; the candidate then keeps its class gains but no
    // polynomial.
    if (d <= 2)
        return;
    sSurfaceSamples samples;
    samples.x = sx.data();
    samples.y = sy.data();
    samples.z = sv.data();
    samples.count = n;
    int32_t terms = 0;
    double residual = -1.0;
    double* coef = LeastSquaresSurfaceFit(samples, d, &terms, &residual, nullptr);
    if (coef == nullptr)
        return;
    cand.polyDegree = d;
    cand.polyTerms = uint32_t(terms);
    cand.polyResidual = residual;
    // The candidate takes ownership of the coefficient array here.
    cand.polyCoef.reset(coef);
}

// Thins out candidates less than 64 apart in x and y, keeping as a rule the darker one. The list
// must be sorted by y, and erasing an element must leave iterators to the others valid, as it does
// in std::list. Returns the number left.
int32_t CHotPixelNr::MergeSpotCandidates(SpotCandidateList& list)
{
    auto brightness = [](const sSpotCandidate& c) { return c.nearMean[0] + 2 * c.nearMean[1] + c.nearMean[2]; };
    auto energy = [](const sSpotCandidate& c) {
        double e = 0.0;
        for (int i = 0; i < 3; ++i)
            e += c.gradX[i] * c.gradX[i] + c.gradY[i] * c.gradY[i];
        return e / 3;
    };
    auto ref = list.begin();
    while (ref != list.end()) {
        const int32_t rx = (*ref)->x;
        const int32_t ry = (*ref)->y;
        bool skipped = false;
        bool restart = false;
        auto f = std::next(ref);
        while (f != list.end()) {
            // Because of the order by y, the first candidate 64 or more rows away ends the search
            // for this reference.
            const sSpotCandidate& F = **f;
            if (F.y <= ry - 64 || F.y >= ry + 64)
                break;
            if (F.x <= rx - 64 || F.x >= rx + 64) {
                skipped = true;
                ++f;
                continue;
            }
            const sSpotCandidate& R = **ref;
            const double bF = brightness(F);
            const double bR = brightness(R);
            const double q = bF / bR;
            bool deleteRef = bF <= bR;  // the brighter one goes; on a tie the earlier one
            // When the brightnesses agree within 1 percent, the gradient energy decides if it
            // differs by a factor of 10 or more. With 1000 against the reference's 1005 the
            // reference would go, but energies of 0.5 and 0.02 give t = 0.04 and the later
            // candidate goes instead.
            if (!(q < 0.99 || q > 1.01)) {
                const double eF = energy(F);
                const double eR = energy(R);
                const double t = eR / eF;
                if (!(0.1 < t && t < 10.0))
                    deleteRef = eF <= eR;  // the one with the higher energy goes
            }
            if (deleteRef) {
                list.erase(ref);
                // The surviving candidate takes over as reference, and f then steps past it so
                // that it is not compared with itself.
                ref = f;
                if (skipped)
                    restart = true;
            } else {
                f = list.erase(f);
                continue;
            }
            ++f;
        }
        if (std::next(ref) == list.end())
            break;
        // A candidate passed over as too far from the old reference may be near the new one, so
        // the search starts again from the front. Each restart follows an erasure, which bounds
        // their number.
        ref = restart ? list.begin() : std::next(ref);
    }
    return int32_t(list.size());
}

// Multiplies source pixels by the measured gains and writes the products to fImage. Reading from a
// separate source keeps overlapping spots from multiplying their gains. The count includes
// candidates that are skipped, and the list is empty afterwards.
int32_t CHotPixelNr::CorrectSpots(SpotCandidateList& list, const CMosaicImage& source)
{
    const bool classMode = SpotKey("NoPolySpot");
    const bool mark = SpotKey("markSpot");
    int32_t count = 0;
    const bool geometry = fImage != nullptr && HasSpotGeometry(*fImage, fSrcLineWidth) &&
                          HasSpotGeometry(source, fSrcLineWidth);
    if (!geometry)
        DebugTrace("Error! CHotPixelNr::CorrectSpots() output or source rows are not %d samples: nothing corrected",
                   fSrcLineWidth);
    const int64_t stride = fSrcLineWidth;
    for (std::unique_ptr<sSpotCandidate>& cp : list) {
        const sSpotCandidate& c = *cp;
        ++count;
        if (!geometry)
            continue;
        const int32_t w = std::min(fImage->fWidth, source.fWidth);
        const int32_t h = std::min(fImage->fHeight, source.fHeight);
        // The margin is the widest reach of 8 whatever the candidate's own radius, so the loops
        // below need no bounds checks.
        if (c.x < kSpotReach || c.y < kSpotReach || c.x > w - 1 - kSpotReach || c.y > h - 1 - kSpotReach) {
            DebugTrace("Error! CHotPixelNr::CorrectSpots() candidate %d %d closer than 8 to an edge skipped", c.x, c.y);
            continue;
        }
        const int64_t at = int64_t(c.y) * stride + c.x;
        const uint16_t* s = source.fBuffer.pUS + at;
        uint16_t* out = fImage->fBuffer.pUS + at;
        if (classMode) {
            for (int32_t k = 0; k < kOffsetClasses; ++k) {
                const sOffsetClass& oc = OffsetClasses()[size_t(k)];
                // Marking doubles the pixels in place of the measured gain, so the treated area
                // shows up in the output.
                const double g = mark ? 2.0 : c.classGain[k];
                for (int32_t i = 0; i < oc.count; ++i) {
                    const int64_t o = oc.dx[i] + oc.dy[i] * stride;
                    const double p = s[o] * g;
                    // A product outside the open range 0 to 65535, or NaN, leaves the output pixel
                    // as it was. Accepted products are cut to whole numbers, so 1000.9 becomes
                    // 1000.
                    if (p > 0.0 && p < 65535.0)
                        out[o] = uint16_t(p);
                }
            }
        } else if (c.polyCoef != nullptr) {
            // The measurement gives 3 to 8; a record filled elsewhere never reaches past 8.
            const int32_t r = std::clamp(c.radius, 0, kSpotReach);
            for (int32_t dy = -r; dy <= r; ++dy)
                for (int32_t dx = -r; dx <= r; ++dx) {
                    // Within the square this drops just the four corners. For r = 3 the limit is
                    // 18, which (3, 3) reaches and (3, 2) with 13 does not.
                    if (dx * dx + dy * dy >= 2 * r * r)
                        continue;
                    const double g = mark ? 2.0 : EvaluateSurfacePoly(c.polyCoef.get(), c.polyDegree, dx, dy);
                    const int64_t o = dx + dy * stride;
                    const double p = s[o] * g;
                    // Unlike the class gains, an unusable product here writes the source pixel
                    // back.
                    out[o] = p > 0.0 && p < 65535.0 ? uint16_t(p) : s[o];
                }
        }
    }
    list.clear();
    return count;
}

namespace {

// Scan, merge, measure and correct over the centres rowBegin..rowEnd x colBegin..colEnd; the
// number kept, or -1 when the scan stopped. `who` names the operation in the count check.
int32_t RunSpots(CHotPixelNr& nr, const CMosaicImage& source, int32_t rowBegin, int32_t rowEnd, int32_t colBegin,
                 int32_t colEnd, const char* who)
{
    const sSpotLimits limits = ReadSpotLimits();
    SpotCandidateList list;
    // An empty range skips the scan and goes on with an empty list, giving 0. A failed scan
    // returns before a pixel is corrected.
    if (rowBegin <= rowEnd && colBegin <= colEnd &&
        !ScanSpots(source.fBuffer.pUS, nr.fSrcLineWidth, rowBegin, rowEnd, colBegin, colEnd, limits, list))
        return -1;
    // The merge comes before the measurement, so the costly fit runs only for candidates that
    // stay.
    const int32_t n = nr.MergeSpotCandidates(list);
    for (std::unique_ptr<sSpotCandidate>& c : list)
        nr.MeasureSpot(source, *c);
    const int32_t corrected = nr.CorrectSpots(list, source);
    if (corrected != n)
        std::fprintf(stderr, "error %s():  spots corrected=%d; spots found=%d\n", who, corrected, n);
    return n;
}

// The pattern must hold one integer conversion, which receives the current dump number.
void DumpSpotImage(const CMosaicImage& image, const char* pattern)
{
    char name[64];
    std::snprintf(name, sizeof name, pattern, int(gHotPixDumpCount.load()));
    image.DumpRaw(name);
}

}  // namespace

int32_t CHotPixelNr::SpotDetect()
{
    if (fImage == nullptr || !HasSpotGeometry(*fImage, fSrcLineWidth)) {
        DebugTrace("Error! CHotPixelNr::SpotDetect() no 16-bit output image with rows of %d samples", fSrcLineWidth);
        return -1;
    }
    const bool dump = SpotKey("DumpHotNr");
    if (SpotKey("ReadSpotFile")) {
        // The spot file replaces the image only when it is read whole: it goes into a copy
        // first, so that a missing or short file leaves fImage as it was instead of half
        // replaced.
        CMosaicImage spotFile(*fImage, CGenImage::kCopy);
        if (spotFile.fBuffer.pV == nullptr || spotFile.fLineBytes != fImage->fLineBytes ||
            !spotFile.ReadRaw("SpotFile", 0, 0)) {
            DebugTrace("Error! CHotPixelNr::SpotDetect() the spot file \"SpotFile\" of %d x %d could not be read",
                       fImage->fWidth, fImage->fHeight);
            return -1;
        }
        std::memcpy(fImage->fBuffer.pV, spotFile.fBuffer.pV, size_t(fImage->fLineBytes) * size_t(fImage->fHeight));
    }
    if (dump)
        DumpSpotImage(*fImage, "BefSpotNr%d");
    // The scan and the measurement need the uncorrected pixels while fImage is being written,
    // hence a copy taken after any replacement from the spot file.
    const CMosaicImage source(*fImage, CGenImage::kCopy);
    if (source.fBuffer.pV == nullptr || source.fLineBytes != fImage->fLineBytes) {
        DebugTrace("Error! CHotPixelNr::SpotDetect() no copy of the %d x %d image", fImage->fWidth, fImage->fHeight);
        return -1;
    }
    const int32_t W = fImage->fWidth;
    const int32_t H = fImage->fHeight;
    int32_t n = 0;
    // Centres run from 18 to W - 19 and H - 19, so a side of 37 has exactly one. A smaller image
    // has none and yields 0.
    if (W >= kSpotWindow && H >= kSpotWindow)
        n = RunSpots(*this, source, kSpotHalf, H - 1 - kSpotHalf, kSpotHalf, W - 1 - kSpotHalf, "SpotDetect");
    if (n < 0)
        return -1;
    if (dump) {
        DumpSpotImage(*fImage, "spotDump%d");
        // The number advances after the second dump, so the images before and after one run carry
        // the same number.
        ++gHotPixDumpCount;
    }
    return n;
}

int32_t CHotPixelNr::SpotSearch(int32_t x, int32_t y, int32_t halfSize, CMosaicImage* source)
{
    if (fImage == nullptr || !HasSpotGeometry(*fImage, fSrcLineWidth)) {
        DebugTrace("Error! CHotPixelNr::SpotSearch() no 16-bit output image with rows of %d samples", fSrcLineWidth);
        return -1;
    }
    // The source may be larger than the output but not smaller, and it must share its row length,
    // because one stride addresses both.
    if (source == nullptr || !HasSpotGeometry(*source, fSrcLineWidth) || source->fWidth < fImage->fWidth ||
        source->fHeight < fImage->fHeight) {
        DebugTrace("Error! CHotPixelNr::SpotSearch() source %d x %d with %d bytes a row does not cover the %d x %d "
                   "image of %d samples a row",
                   source != nullptr ? source->fWidth : 0, source != nullptr ? source->fHeight : 0,
                   source != nullptr ? source->fLineBytes : 0, fImage->fWidth, fImage->fHeight, fSrcLineWidth);
        return -1;
    }
    const int64_t W = fImage->fWidth;
    const int64_t H = fImage->fHeight;
    // The sums are formed in 64 bits, so extreme arguments cannot overflow before they are limited
    // to the image.
    int64_t x0 = int64_t(x) - halfSize;
    int64_t y0 = int64_t(y) - halfSize;
    // The range x0 to x1 - 1 holds the last column of each window, 18 beyond its centre. The
    // smallest is 36, for the window over columns 0 to 36. With x = 100 and halfSize = 10, in a
    // wide enough image, the centres run from 72 to 91.
    if (x0 <= 35)
        x0 = 36;
    if (y0 <= 35)
        y0 = 36;
    const int64_t x1 = std::min<int64_t>(int64_t(x) + halfSize, W);
    const int64_t y1 = std::min<int64_t>(int64_t(y) + halfSize, H);
    if (!(y0 < y1) || !(x0 < x1))
        return 0;
    return RunSpots(*this, *source, int32_t(y0 - kSpotHalf), int32_t(y1 - 1 - kSpotHalf), int32_t(x0 - kSpotHalf),
                    int32_t(x1 - 1 - kSpotHalf), "SpotSearch");
}

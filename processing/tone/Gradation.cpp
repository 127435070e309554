/*
 * Computes 16-bit tone tables and hands out a fixed set of them. CGradation makes one table,
 * either a plain encoding or a chain of exposure, contrast and user spline. BuiltIns fills eight
 * tables on first use, BuiltInFor maps an index and an encoding to one of them, and
 * CGradationManager copies the choice into its own table, inverted on request, so the shared ones
 * stay unchanged. GradationInverse reads such a table backwards.
 */
#include "processing/tone/Gradation.h"

#include "processing/tone/CubicSpline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

namespace {

// Exponent of the film base shoulder: the base curve is undone again after the exposure and
// contrast steps, so that they act on the film's tone scale.
constexpr double kBaseShoulder = 0.28630519655894415;
// 0.18^(1/2.2): mid grey in the gamma-encoded scale, where the user points are moved to.
constexpr double kMidGrey = 0.4586564468643811;
// At this limit the cube-root branch and the linear branch of LStar both give 8, so the curve has
// no step where they meet.
constexpr double kLStarLimit = 0.008856451679035631;
constexpr double kLStarSlope = 903.2962962962963;
// Values up to this count as black and skip the contrast curve or the spline.
constexpr double kTiny = 1e-7;

// The shoulder gain: linear with slope a up to 0.25, above that a parabola that reaches 1 at
// v = 1 with the same value and slope at 0.25.
double Shoulder(double v, double a)
{
    // Returning here also keeps v = 0 away from the division below.
    if (v <= 0.25)
        return a;
    const double b = (1.0 - a) * 16.0 / 9.0;
    const double c = a - b / 2.0;
    // Callers multiply v by this gain, so the parabola is divided by v. With a = 2, b is -1.778
    // and c is 2.889: v = 0.25 still comes out as 0.5, while v = 0.5 comes out as 0.889 instead of
    // 1.
    return ((b * v + c) * v + (1.0 - b - c)) / v;
}

// The result is on the scale 0 to 100, so callers divide it by 100 before making an entry.
double LStar(double y)
{
    return y > kLStarLimit ? 116.0 * std::cbrt(y) - 16.0 : kLStarSlope * y;
}

uint16_t ToEntry(double h)
{
    const double scaled = std::trunc(h * 65536.0);
    if (!(scaled > 0.0))
        return 0;
    return scaled >= 65535.0 ? uint16_t(65535) : uint16_t(scaled);
}

// The contrast curve's measured rows; the rows between them follow a monotone cubic.
constexpr std::array<std::pair<int, double>, 10> kContrastRows = {{{0, 0.0},
                                                                   {64, 0.10433},
                                                                   {128, 0.25961},
                                                                   {256, 0.52069},
                                                                   {384, 0.69035},
                                                                   {512, 0.80486},
                                                                   {768, 0.93986},
                                                                   {896, 0.97702},
                                                                   {1000, 0.99664},
                                                                   {1024, 1.0}}};

std::vector<double> BuildContrastCurve()
{
    // Fritsch-Carlson tangents keep every piece monotone, so the curve rises throughout and
    // goes through each measured row exactly.
    constexpr size_t n = kContrastRows.size();
    // Slopes of the straight lines between neighbouring rows, from which the tangents are derived;
    // the two end rows take the slope of their only neighbour.
    std::array<double, n - 1> delta{};
    for (size_t k = 0; k + 1 < n; ++k)
        delta[k] = (kContrastRows[k + 1].second - kContrastRows[k].second) /
                   double(kContrastRows[k + 1].first - kContrastRows[k].first);
    std::array<double, n> m{};
    m[0] = delta[0];
    m[n - 1] = delta[n - 2];
    for (size_t k = 1; k + 1 < n; ++k) {
        // A flat piece or a change of direction gets a level tangent, which also keeps a zero
        // slope out of the divisions below.
        if (delta[k - 1] * delta[k] <= 0.0) {
            m[k] = 0.0;
            continue;
        }
        const double h0 = kContrastRows[k].first - kContrastRows[k - 1].first;
        const double h1 = kContrastRows[k + 1].first - kContrastRows[k].first;
        const double w1 = 2.0 * h1 + h0;
        const double w2 = h1 + 2.0 * h0;
        // A weighted harmonic mean, which leans towards the smaller slope and so prevents
        // overshoot. At row 64 the slopes 0.00163 and 0.00243 with equal weights give about
        // 0.00195.
        m[k] = (w1 + w2) / (w1 / delta[k - 1] + w2 / delta[k]);
    }
    std::vector<double> curve(1025, 0.0);
    for (size_t k = 0; k + 1 < n; ++k) {
        const int x0 = kContrastRows[k].first;
        const int x1 = kContrastRows[k + 1].first;
        const double h = x1 - x0;
        const double y0 = kContrastRows[k].second;
        const double y1 = kContrastRows[k + 1].second;
        // Both ends are included, so a shared row is written twice with the same value, and row
        // 1024 is filled by the last piece.
        for (int i = x0; i <= x1; ++i) {
            const double t = (i - x0) / h;
            const double t2 = t * t;
            const double t3 = t2 * t;
            // Cubic Hermite form: t runs from 0 to 1 within the piece, so the tangents, which are
            // per row, are multiplied by its length h.
            const double v = (2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + t) * h * m[k] + (-2 * t3 + 3 * t2) * y1 +
                             (t3 - t2) * h * m[k + 1];
            curve[size_t(i)] = std::round(v * 1e5) / 1e5;
        }
    }
    return curve;
}

double Contrast(double v)
{
    const std::vector<double>& curve = GetContrastCurve();
    const double position = 1024.0 * v;
    // The index stops at 1023 because the next entry is read as well. For v = 1 the fraction
    // becomes 1 and the result is the last entry. For v = 0.25 the position is 256, the curve
    // gives 0.52069 and the power makes it about 0.309.
    const int index = std::clamp(int(position), 0, 1023);
    const double fraction = position - index;
    const double c = curve[size_t(index)] + fraction * (curve[size_t(index) + 1] - curve[size_t(index)]);
    return std::pow(c, 1.8);
}

// The built-in user curves: linear, medium and strong, six points each.
constexpr double kSetX[6] = {0, 0.125, 0.25, 0.5, 0.75, 1};
// The second and third rows lower the values below 0.5 and raise those above it, so contrast grows
// around a fixed middle.
constexpr double kSetY[3][6] = {{0, 0.125, 0.25, 0.5, 0.75, 1},
                                {0, 0.0859375, 0.21875, 0.5, 0.76171875, 1},
                                {0, 0.05859375, 0.1875, 0.5, 0.78125, 1}};

struct sBuiltIns {
    std::array<std::vector<uint16_t>, 8> tables;
};

const sBuiltIns& BuiltIns()
{
    static sBuiltIns builtIns;
    static std::once_flag once;
    // The tables are built once even if several threads ask at the same time, and are only read
    // afterwards. CGradation objects are temporaries here, so take copies their tables. Slot 0 is
    // sized first because MakeSCurveTable writes through a bare pointer.
    std::call_once(once, [] {
        auto take = [](const CGradation& g) { return std::vector<uint16_t>(g.GetTable(), g.GetTable() + kGradationSize); };
        builtIns.tables[0].assign(kGradationSize, 0);
        MakeSCurveTable(0.76, 4.1, 48, builtIns.tables[0].data());
        for (int set = 0; set < 3; ++set)
            builtIns.tables[size_t(set) + 1] = take(CGradation(true, kSetX, kSetY[set], 6, false, 25, 25, false));
        builtIns.tables[4] = take(CGradation(true, nullptr, nullptr, 0, false, 0, 25, false));
        builtIns.tables[5] = take(CGradation(true, kSetX, kSetY[1], 6, false, 25, 25, true));
        builtIns.tables[6] = take(CGradation(true, nullptr, nullptr, 0, true, 25, 25, false));
        builtIns.tables[7] = take(CGradation(false, nullptr, nullptr, 0, true, 25, 25, true));
    });
    return builtIns;
}

const std::vector<uint16_t>& BuiltInFor(int index, int encoding)
{
    // With encoding 1, indices 4 and 6 share table 2 with index 2, and an index out of range gets
    // it too. Under other encodings, 7 selects table 7 and everything else table 5.
    static constexpr int kGammaSelection[8] = {0, 1, 2, 3, 2, 4, 2, 6};
    const sBuiltIns& b = BuiltIns();
    if (encoding == 1)
        return b.tables[size_t(index >= 0 && index < 8 ? kGammaSelection[index] : 2)];
    return b.tables[index == 7 ? 7 : 5];
}

}  // namespace

const std::vector<double>& GetContrastCurve()
{
    // Built on the first call and shared from then on; the initialisation of a local static is
    // thread-safe.
    static const std::vector<double> curve = BuildContrastCurve();
    return curve;
}

CGradation::CGradation(bool gamma, const double* x, const double* y, int count, bool plain, double contrastAmount,
                       double exposure, bool lStar)
    : table_(kGradationSize, 0), exposure_(exposure / 50.0), contrastAmount_(contrastAmount / 100.0)
{
    // A plain table depends on lStar alone: it returns before points, contrast and exposure are
    // looked at.
    if (plain) {
        for (int i = 0; i < kGradationSize; ++i) {
            const double v = i / 65536.0;
            table_[size_t(i)] = ToEntry(lStar ? LStar(v) / 100.0 : std::pow(v, 1.0 / 2.2));
        }
        return;
    }
    if (x != nullptr && y != nullptr && count >= 2) {
        count_ = std::min(count, kGradationMaxPoints);
        std::copy(x, x + count_, x_);
        std::copy(y, y + count_, y_);
        // Points given on the linear mid-grey scale move so that 0.5 lands on mid grey.
        for (int i = 1; i < count_; ++i) {
            const double moved = x_[i] < kMidGrey ? 2.0 * kMidGrey * x_[i] : 1.0 - 2.0 * (1.0 - kMidGrey) * (1.0 - x_[i]);
            // y is scaled by the same ratio as x, which keeps y / x, and must be computed before
            // x_ is overwritten. The point (0.25, 0.21875) moves to about (0.2293, 0.2007); x = 1
            // stays in place.
            y_[i] = x_[i] != 0.0 ? y_[i] * moved / x_[i] : y_[i];
            x_[i] = moved;
        }
    } else {
        count_ = 2;
        x_[1] = y_[1] = 1.0;
    }
    CCubicSpline curve;
    const bool curveSet = curve.SetPoints(x_, y_, count_);
    const double base = std::exp2(kBaseShoulder);
    const double unbase = std::exp2(-kBaseShoulder);
    const double shoulder = std::exp2(exposure_);
    const double w = contrastAmount_;
    for (int i = 0; i < kGradationSize; ++i) {
        double v = i / 65536.0;
        v *= Shoulder(v, base);
        v *= Shoulder(v, shoulder);
        // Blends the straight value with the contrast curve by w: for w = 0.25 and v = 0.25 the
        // result is 0.1875 + 0.0772, about 0.265.
        v = v <= kTiny ? 0.0 : (1.0 - w) * v + w * Contrast(v);
        v *= Shoulder(v, unbase);
        const double u = gamma ? std::pow(v, 1.0 / 2.2) : v;
        double h = u <= kTiny ? 0.0 : (curveSet ? curve.Evaluate(u) : u);
        // The power 2.2 takes the 1/2.2 encoding of u back to linear light, which LStar expects. A
        // spline value below 0 is raised to 0 first, because a negative base would give NaN.
        if (lStar)
            h = LStar(std::pow(std::max(h, 0.0), 2.2)) / 100.0;
        table_[size_t(i)] = ToEntry(h);
    }
}

CGradation::~CGradation() = default;

CGradationManager::CGradationManager() : CGradationManager(2, 1) {}

CGradationManager::CGradationManager(int index, int encoding)
    : encoding_(encoding), table_(kGradationSize), identity_(kGradationSize), index_(index)
{
    // identity_ keeps these values, while table_ is overwritten by the selection that follows.
    for (int i = 0; i < kGradationSize; ++i)
        table_[size_t(i)] = identity_[size_t(i)] = uint16_t(i);
    SelectGradation(index, encoding, false);
}

CGradationManager::~CGradationManager() = default;

void CGradationManager::SetGradation(int index)
{
    // The encoding is kept, but an inversion chosen earlier is dropped.
    SelectGradation(index, encoding_, false);
}

const uint16_t* CGradationManager::SelectGradation(int index, int encoding, bool invert)
{
    index_ = index;
    encoding_ = encoding;
    const std::vector<uint16_t>& source = BuiltInFor(index, encoding);
    // The table is rewritten in place, so a pointer returned earlier stays valid and shows the new
    // selection.
    for (size_t i = 0; i < table_.size(); ++i)
        table_[i] = invert ? uint16_t(65535 - source[i]) : source[i];
    return table_.data();
}

void MakeSCurveTable(double a, double b, double s, uint16_t* table)
{
    if (table == nullptr || a == 0.0 || b == 0.0)
        return;
    const double e = s / 50.0;
    for (int i = 0; i < kGradationSize; ++i) {
        const double d = std::pow(i / 65536.0, 1.0 / b) * 65536.0;
        // The offset bends d away from the diagonal, downwards below the middle and upwards above
        // it, and is 0 at both ends and at 32768. With s = 48, e is 0.96: d = 16384 drops by about
        // 7864 and d = 49152 rises by as much. For s above 50 small d can turn negative, hence the
        // limit at 0 before the power.
        const double f = d < 32768.0 ? d * d * e / 32768.0 - e * d
                                     : (65536.0 - d) * e - e * (65536.0 - d) * (65536.0 - d) / 32768.0;
        table[i] = ToEntry(std::pow(std::max(d + f, 0.0) / 65536.0, 1.0 / a));
    }
}

const uint16_t* GetDefaultGradationTable()
{
    return BuiltInFor(2, 1).data();
}

double GradationInverse(uint16_t v, const uint16_t* table)
{
    if (table == nullptr)
        return v / 65535.0;
    if (v < table[0])
        return 0.0;
    // The scan stops at the first entry above v, so the entry before it is at most v and the
    // divisor is positive. If entries 100 and 101 hold 200 and 204, v = 201 gives 100.25 / 65535.
    // A v that no entry exceeds, such as 65535, gives 1.
    for (int i = 1; i < kGradationSize; ++i) {
        if (v < table[i])
            return (double(v - table[i - 1]) / double(table[i] - table[i - 1]) + i - 1) / 65535.0;
    }
    return 1.0;
}

double Log2(double x)
{
    // Zero gives minus infinity and a negative x gives NaN.
    return std::log(x) / std::log(2.0);
}

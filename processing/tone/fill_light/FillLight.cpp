/*
 * Lifts the dark parts of a 16-bit RGB image with a grid of local gain tables. CreateMap derives a
 * tone-curved luminance plane, builds a clipped, equalised histogram around each grid node and
 * turns it into one gain per luminance bin. AddFillLight then blends the gains of the four nodes
 * around a pixel and multiplies its three samples by the result. The tone tables must exist before
 * a map is created, while applying needs only the map, so one map can serve several areas or
 * another image size. Vector loops and the plain loop share the same tables.
 */
#include "processing/tone/fill_light/FillLight.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "processing/tone/CubicSpline.h"
#include "processing/tone/fill_light/FillLightRuns.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace {

constexpr int kGrid = 20;  // tiles per side; nodes sit on their corners
// The luminance weights, as single-precision values (they sum to 1.029).
constexpr float kWeightR = 0.298f;
constexpr float kWeightG = 0.587f;
constexpr float kWeightB = 0.144f;
// A clip factor this large already lets every bin keep its count: the limit reaches the total.
constexpr double kNoClip = CClarifyMap::kBins;
// The largest image a map is built from: its plane must fit memory comfortably.
constexpr int64_t kMaxPixels = int64_t(1) << 30;

// A width of 1001 becomes 1020, which splits into 20 tiles of 51 columns; 1000 is already a
// multiple and stays.
int RoundUpToGrid(int v) { return (v + kGrid - 1) / kGrid * kGrid; }

// Shared by all threads. Relaxed access is enough, because no other data is published through this
// value.
std::atomic<int> gVectorWidthLimit{512};

using RunLoop = void (*)(const FillLightRuns::sRun&, uint16_t*, size_t);

// The run loop built for AVX-512 or AVX2 where the processor has it and vector code is not
// switched off ("nosimd"), AVX-512 only for weights whose bin quotients it gets exactly; all
// the loops give the same bits. Null: the plain loop.
RunLoop VectorRunLoop(double wR, double wG, double wB)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (!VectorCodeAllowed())
        return nullptr;
    const int limit = FillLightRuns::VectorWidthLimit();
    // A limit below 512, or weights outside the exact range, falls through to the AVX2 test; a
    // limit below 256 leaves the plain loop.
    if (limit >= 512 && ProcessorHasAvx512() && FillLightRuns::ExactBinQuotients(wR, wG, wB))
        return FillLightRuns::RunAvx512;
    return limit >= 256 && avx2 ? FillLightRuns::RunAvx2 : nullptr;
}

// Band by band (the rows between the same two node rows), row by row, run by run (the columns
// between the same two node columns): each run reads its own interleaved table, made once per
// band. The node columns grow with the column, so there are at most about twice as many runs
// as node columns.
void AddFillLightByRuns(RunLoop loop, const CClarifyMap& map, uint16_t* rgb, const CXRect& area, double ty,
                        size_t columns, const std::vector<int32_t>& nodeX0, const std::vector<int32_t>& nodeX1,
                        const std::vector<float>& weightX, double wR, double wG, double wB)
{
    struct sColumns {
        size_t begin, end;
    };
    // With tiles 51 columns wide, columns 0 to 50 form one run between nodes 0 and 1, and column
    // 51 starts the next. Both node offsets are compared because gx + 1 can round up to the next
    // integer while gx itself is still below it.
    std::vector<sColumns> runs;
    for (size_t i = 0; i < columns; ++i)
        if (i == 0 || nodeX0[i] != nodeX0[i - 1] || nodeX1[i] != nodeX1[i - 1])
            runs.push_back({i, i + 1});
        else
            runs.back().end = i + 1;
    const int n = map.fBins, lastY = map.fNodesY - 1;
    const size_t tableSize = FillLightRuns::TableSize(n);
    // Every entry is written before it is read: no need to clear them first.
    const std::unique_ptr<float[]> table = std::make_unique_for_overwrite<float[]>(runs.size() * tableSize);
    // The AVX-512 loop takes a whole row at once, each column reading its run's table: no call,
    // set-up and masked last block per run. Taking a band in strips of 512 to 3072 columns
    // instead, all its rows a strip, so that a strip's tables stay in the first-level cache, ran
    // 7-19% slower: the lookups hit the second-level cache with whole rows too, and they are not
    // what the loop waits for.
    const bool wholeRows = loop == FillLightRuns::RunAvx512;
    std::vector<double> tableBase(wholeRows ? columns : 0);
    // Adding a whole number below 2^52 to 2^52 gives a double whose low mantissa bits are that
    // number, so each column carries the byte offset of its run's table in a form that needs no
    // conversion.
    if (wholeRows)
        for (size_t q = 0; q < runs.size(); ++q)
            std::fill(tableBase.begin() + ptrdiff_t(runs[q].begin), tableBase.begin() + ptrdiff_t(runs[q].end),
                      0x1p52 + double(q * tableSize * sizeof(float)));
    const bool nonNegative = !(wR < 0) && !(wG < 0) && !(wB < 0);
    const size_t rowStride = size_t(map.fNodesX) * size_t(n);
    // This must pick node rows exactly as the plain loop in AddFillLight does, or band borders
    // would fall on different rows and the results would differ.
    const auto nodeRows = [&](int y) {
        const double gy = y / ty;
        return std::pair(std::clamp(int(gy), 0, lastY), std::clamp(int(gy + 1), 0, lastY));
    };
    for (int top = area.top; top < area.bottom;) {
        const auto rows = nodeRows(top);
        int bottom = top + 1;
        while (bottom < area.bottom && nodeRows(bottom) == rows)
            ++bottom;
        bool bounded = true;
        // The &= runs Interleave for every table even after one has reported false; a
        // short-circuiting && would leave later tables unwritten.
        for (size_t q = 0; q < runs.size(); ++q)
            bounded &= FillLightRuns::Interleave(table.get() + q * tableSize, n,
                                                 map.fpClarifyMap.get() + size_t(rows.first) * rowStride,
                                                 map.fpClarifyMap.get() + size_t(rows.second) * rowStride,
                                                 size_t(nodeX0[runs[q].begin]), size_t(nodeX1[runs[q].begin]));
        for (int y = top; y < bottom; ++y) {
            // The tables hold for the whole band, but the vertical weight changes with each row.
            const double gy = y / ty;
            if (wholeRows) {
                FillLightRuns::sRun row{table.get(), n, weightX.data(), float(gy - int(gy)), wR, wG, wB};
                row.tableBase = tableBase.data();
                row.nonNegative = nonNegative;
                row.bounded = bounded;
                // The buffer holds just the area, without gaps between rows, so row and column
                // offsets count from its top-left corner.
                loop(row, rgb + size_t(y - area.top) * columns * 3, columns);
                continue;
            }
            for (size_t q = 0; q < runs.size(); ++q) {
                const sColumns& r = runs[q];
                const FillLightRuns::sRun run{table.get() + q * tableSize, n, weightX.data() + r.begin,
                                              float(gy - int(gy)), wR, wG, wB};
                // In an area 100 columns wide, a run starting at column 51 of the third row begins
                // at sample (2 * 100 + 51) * 3 = 753.
                uint16_t* p = rgb + (size_t(y - area.top) * columns + r.begin) * 3;
                loop(run, p, r.end - r.begin);
            }
        }
        top = bottom;
    }
}

}  // namespace

namespace FillLightRuns {

// Accepts zero and magnitudes from 2^-500 to 2^500, which keeps products with 16-bit samples far
// from overflow and from the subnormal range of a double. NaN and infinity fail the comparisons
// and are refused.
bool ExactBinQuotients(double wR, double wG, double wB)
{
    const auto fits = [](double w) {
        const double m = std::fabs(w);
        return m == 0 || (m >= std::ldexp(1.0, -500) && m <= std::ldexp(1.0, 500));
    };
    return fits(wR) && fits(wG) && fits(wB);
}

void LimitVectorWidth(int bits) { gVectorWidthLimit.store(bits, std::memory_order_relaxed); }

int VectorWidthLimit() { return gVectorWidthLimit.load(std::memory_order_relaxed); }

}  // namespace FillLightRuns

// ---- CClarifyMap --------------------------------------------------------------------------------

CClarifyMap::CClarifyMap(int width, int height, int nodesX, int nodesY, int bins)
    : fWidth(width), fHeight(height), fBins(bins), fNodesX(nodesX), fNodesY(nodesY), fBinOfValue(65536, 0)
{
    // The table values are left undefined here; CreateMap writes all of them through
    // BuildNodeTables before MakeGainTables reads them.
    Allocate();
}

CClarifyMap::CClarifyMap(const CClarifyMap& other)
    : fWidth(other.fWidth), fHeight(other.fHeight), fTileWidth(other.fTileWidth), fTileHeight(other.fTileHeight),
      fBins(other.fBins), fNodesX(other.fNodesX), fNodesY(other.fNodesY), fMapScale(other.fMapScale),
      fBinOfValue(other.fBinOfValue)
{
    if (other.fpClarifyMap == nullptr)
        return;
    // This allocation can fail as well, and the copy is then a map without tables, which
    // AddFillLight refuses.
    Allocate();
    if (fpClarifyMap != nullptr)
        std::memcpy(fpClarifyMap.get(), other.fpClarifyMap.get(), TableSize() * sizeof(float));
}

CClarifyMap::~CClarifyMap() = default;

// Running out of memory leaves a null table and a log line instead of an exception, so users of a
// map have to test fpClarifyMap.
void CClarifyMap::Allocate()
{
    const size_t n = TableSize();
    if (n != 0)
        fpClarifyMap.reset(new (std::nothrow) float[n]);
    if (fpClarifyMap == nullptr)
        DebugLog("CClarifyMap::CClarifyMap fpClarifyMap = NULL");
}

size_t CClarifyMap::TableSize() const
{
    // These bounds keep the product at or below 2^40 values, so it cannot overflow a 64-bit
    // size_t; a size outside them gives 0, which Allocate treats as no table.
    if (fNodesX <= 0 || fNodesY <= 0 || fBins <= 0 || fNodesX > 4096 || fNodesY > 4096 || fBins > 65536)
        return 0;
    return size_t(fNodesX) * size_t(fNodesY) * size_t(fBins);
}

// Nodes lie row by row, each as fBins consecutive values: with 21 nodes a row and 1024 bins, row
// 2, column 3 starts at (2 * 21 + 3) * 1024 = 46080. Row and column are not range-checked.
float* CClarifyMap::Node(int row, int column) const
{
    if (fpClarifyMap == nullptr)
        return nullptr;
    return fpClarifyMap.get() + (size_t(row) * size_t(fNodesX) + size_t(column)) * size_t(fBins);
}

// ---- Histogram helpers --------------------------------------------------------------------------

std::vector<int32_t> MakeTrapezoidWeights(int r)
{
    std::vector<int32_t> w;
    if (r <= 0)
        return w;
    // For r = 2 the weights are 1, 2, 3, 3, 3, 3, 2, 1. The 4r entries match the half-open window
    // from centre - 2r to centre + 2r in AccumulateHistogram.
    w.reserve(size_t(4) * size_t(r));
    for (int i = 1; i <= r; ++i)
        w.push_back(i);
    w.insert(w.end(), size_t(2) * size_t(r), r + 1);
    for (int i = r; i >= 1; --i)
        w.push_back(i);
    return w;
}

// Fills bins with the weighted histogram of the window around (cx, cy) and returns the sum of the
// weights, which ClipHistogram needs as its total. The window is cut at the plane's borders, so a
// node on the left edge sees only its right half.
int64_t AccumulateHistogram(const uint16_t* plane, int width, int height, int rx, int ry, int64_t* bins, int n,
                            const uint16_t* binOfValue, int cx, int cy, const int32_t* wx, const int32_t* wy)
{
    std::fill(bins, bins + n, 0);
    // The last column and row of the plane are never counted (the end is exclusive).
    const int x0 = std::max(0, cx - 2 * rx), x1 = std::min(width - 1, cx + 2 * rx);
    const int y0 = std::max(0, cy - 2 * ry), y1 = std::min(height - 1, cy + 2 * ry);
    int64_t total = 0;
    for (int y = y0; y < y1; ++y) {
        const uint16_t* row = plane + size_t(y) * size_t(width);
        const int32_t weightY = wy[2 * ry + y - cy];
        for (int x = x0; x < x1; ++x) {
            // The column and row weights are added, not multiplied, so a pixel in a corner of the
            // window still counts with at least 2.
            const int32_t w = wx[2 * rx + x - cx] + weightY;
            bins[binOfValue[row[x]]] += w;
            total += w;
        }
    }
    return total;
}

// Limits how far single bins rise above the mean and spreads the excess over the others. total
// must be the sum of h, and n must be positive. With four bins 70, 10, 10, 10 and a limit of 30
// each, the excess is 40 and the first share 10, which gives 30, 20, 20, 20 with 10 left over.
void ClipHistogram(int64_t* h, int n, const double* limits, int64_t total)
{
    std::vector<int64_t> L(static_cast<size_t>(n));
    const int64_t mean = total / n;
    int64_t E = 0;
    for (int k = 0; k < n; ++k) {
        // A limit is a multiple of the mean count and is not allowed below it, so there is room in
        // the other bins for what is clipped.
        L[size_t(k)] = std::max(mean, int64_t(std::trunc(limits[k] * double(total) / n)));
        E += std::max<int64_t>(0, h[k] - L[size_t(k)]);
    }
    // First pass: clip, and hand every bin below its limit an equal share.
    const int64_t e = E / n;
    for (int k = 0; k < n; ++k) {
        const int64_t limit = L[size_t(k)];
        if (h[k] > limit) {
            h[k] = limit;
        } else if (h[k] > limit - e) {
            // The bin is less than one share below its limit, so it takes just the room it has and
            // the remainder stays in E for later passes.
            E -= limit - h[k];
            h[k] = limit;
        } else {
            h[k] += e;
            E -= e;
        }
    }
    // Further passes over the bins at or below their limits while a share is left.
    int64_t c = 0;
    int64_t before = -1;
    while (true) {
        c = E / n;
        // An unchanged E means that every bin is at its limit; without that test the loop would
        // not end. In the example the shares are 2 and then 1, which leaves 30, 23, 23, 23 and E =
        // 1.
        if (c == 0 || E <= 0 || E == before)
            break;
        before = E;
        for (int k = 0; k < n; ++k) {
            const int64_t limit = L[size_t(k)];
            if (h[k] > limit)
                continue;
            if (h[k] > limit - c) {
                E -= limit - h[k];
                h[k] = limit;
            } else {
                h[k] += c;
                E -= c;
            }
        }
    }
    // The rest in equal steps.
    const int64_t d = c + 1;
    // E is below (c + 1) * n here, so q is below n and the step is at least 1: no bin is raised
    // twice. These additions ignore the limits, and the sum may end slightly above total; the
    // example ends at 31, 23, 23, 24.
    const int64_t q = E / d;
    if (q <= 0) {
        h[0] += d;
        return;
    }
    const double step = double(n - 1) / double(q);
    for (double p = 0; p < n; p += step)
        h[size_t(p)] += d;
}

// ---- CClarify -----------------------------------------------------------------------------------

CClarify::CClarify(std::shared_ptr<CClarifyMap> map, double fillAmount, double contrastAmount)
    : fpMap(std::move(map)), fFillAmount(fillAmount), fContrastAmount(contrastAmount)
{
    MakeToneTables(fillAmount);
}

// Makes no tone tables, which is enough for AddFillLight because it reads nothing but the map and
// its own arguments.
CClarify::CClarify(std::shared_ptr<CClarifyMap> map) : fpMap(std::move(map)) {}

CClarify::~CClarify() = default;

void CClarify::MakeToneTables(double fillAmount)
{
    const double a = fillAmount * 0.56;
    fFillAmount = a;
    static constexpr double kX[13] = {0, 256, 512, 1024, 2048, 4096, 8192, 16384, 24064, 32768, 35000, 40192, 65535};
    static constexpr double kT[13] = {0,     1640,  2960,  5296,  8800,  13000, 16600,
                                      21600, 26600, 33200, 35240, 40192, 65535};
    double y[13];
    // Moves each knot from the identity toward kT by a percent. An amount of 100 gives a = 56 and
    // lifts the knot at 1024 to 1024 + 4272 * 0.56, about 3416. The two tables agree at 0, 40192
    // and 65535, so those knots stay put for any amount.
    for (int i = 0; i < 13; ++i)
        y[i] = kX[i] + (kT[i] - kX[i]) * a / 100;
    CCubicSpline spline;
    spline.SetPoints(kX, y, 13);
    fFillCurve.resize(size_t(fCurveSize));
    for (int i = 0; i < fCurveSize; ++i)
        fFillCurve[size_t(i)] = float(spline.Evaluate(double(i)));
    // Combines a square root with the fill curve, so the fill curve must be finished first. Entry
    // 16384 has the root 0.5, which gives 32767.5 and reads fill entry 32767.
    fSqrtCurve.resize(size_t(fCurveSize));
    for (int j = 0; j < fCurveSize; ++j)
        fSqrtCurve[size_t(j)] = fFillCurve[size_t(std::sqrt(float(j) / 65536.0f) * 65535.0f)];
}

std::vector<uint16_t> CClarify::MakeLuminancePlane(const uint16_t* rgb, int width, int height, int paddedWidth,
                                                   int paddedHeight, const CVector3& g) const
{
    std::vector<uint16_t> plane(size_t(paddedWidth) * size_t(paddedHeight));
    // The gains are applied as passed, not relative to green, so the luminance matches the one
    // that AddFillLight computes when given the same gains.
    const float wR = kWeightR * float(g.x), wG = kWeightG * float(g.y), wB = kWeightB * float(g.z);
    for (int y = 0; y < height; ++y) {
        const uint16_t* p = rgb + size_t(y) * size_t(width) * 3;
        uint16_t* out = plane.data() + size_t(y) * size_t(paddedWidth);
        for (int x = 0; x < width; ++x, p += 3) {
            const float l = float(p[0]) * wR + float(p[1]) * wG + float(p[2]) * wB;
            // Written as a negation so that a NaN also takes this branch and is not used as an
            // index.
            if (!(l < 65535)) {
                out[x] = 65535;
                continue;
            }
            const float v = fSqrtCurve[size_t(std::max(0.0f, l))];
            out[x] = uint16_t(std::clamp(v, 0.0f, 65535.0f));
        }
        // Repeating the last pixel keeps the padding from adding black samples to the histograms
        // of the border nodes. It needs a width of at least 1, which CreateMap checks.
        std::fill(out + width, out + paddedWidth, out[width - 1]);
    }
    for (int y = height; y < paddedHeight; ++y)
        std::memcpy(plane.data() + size_t(y) * size_t(paddedWidth),
                    plane.data() + size_t(height - 1) * size_t(paddedWidth), size_t(paddedWidth) * sizeof(uint16_t));
    return plane;
}

std::vector<double> CClarify::ComputeClipLimits(double scale) const
{
    std::vector<double> limits(CClarifyMap::kBins, 1.0);
    if (fFillCurve.size() != size_t(kCurveSize) || !(scale > 0))
        return limits;
    // The factor is 1/32, so this is the mean slope of the fill curve over its first 32 steps.
    const double s0 = (double(fFillCurve[32]) - fFillCurve[0]) * 0.03125;
    const double b = std::min(std::max(s0, 1.0), 10.0) * 0.75;
    // The numerator i * c + b falls in a straight line from b at bin 0 to zero at bin 450. For a
    // straight curve of slope 1, b is 0.75, each quotient is below 1 and the limit stays at 1, the
    // mean count.
    const double c = b / -450;
    for (int i = 0; i < CClarifyMap::kBins; ++i) {
        const double v = std::trunc(64 * i / scale);
        // The first bound keeps vi + 32 inside the curve, the second keeps the falling numerator
        // above zero. Bins beyond either keep the limit 1.
        if (v <= 65471 && i <= 449) {
            const size_t vi = size_t(v);
            const double slope = (double(fFillCurve[vi + 32]) - fFillCurve[vi]) * 0.03125;
            const double f = (i * c + b) / slope;
            // A flat stretch of the curve sets no limit at all.
            limits[size_t(i)] = std::isfinite(f) ? std::clamp(f, 1.0, kNoClip) : (slope == 0 ? kNoClip : 1.0);
        }
        // The contrast amount raises every limit alike: 75 adds half a mean count, which lets the
        // histogram keep more of its peaks.
        limits[size_t(i)] += fContrastAmount / 150;
    }
    return limits;
}

void CClarify::BuildNodeTables(CClarifyMap& map, const std::vector<uint16_t>& plane, int paddedWidth,
                               int paddedHeight, const std::vector<double>& limits) const
{
    const int n = map.fBins;
    // A window reaches two radii to each side of its node, so neighbouring windows overlap widely
    // and the tables change gradually across the grid. With a tile of 51 columns and a window
    // scale of 1 the radius is 76.
    const int rx = int(map.fTileWidth * 1.5 * fWindowScale), ry = int(map.fTileHeight * 1.5 * fWindowScale);
    const std::vector<int32_t> wx = MakeTrapezoidWeights(rx), wy = MakeTrapezoidWeights(ry);
    std::vector<int64_t> bins(static_cast<size_t>(n));
    for (int r = 0; r < map.fNodesY; ++r)
        for (int c = 0; c < map.fNodesX; ++c) {
            float* table = map.Node(r, c);
            // A zero radius has no weights to read, so it is treated as an empty window.
            const int64_t total = rx > 0 && ry > 0
                                      ? AccumulateHistogram(plane.data(), paddedWidth, paddedHeight, rx, ry,
                                                            bins.data(), n, map.fBinOfValue.data(), c * map.fTileWidth,
                                                            r * map.fTileHeight, wx.data(), wy.data())
                                      : 0;
            if (total <= 0) {
                // An empty window equalises nothing: each bin keeps its own value.
                for (int k = 0; k < n; ++k)
                    table[k] = float(std::min(65535, 64 * k));
                continue;
            }
            ClipHistogram(bins.data(), n, limits.data(), total);
            const float scale = 65535.0f / float(total);
            int64_t sum = 0;
            for (int k = 0; k < n; ++k) {
                sum += bins[size_t(k)];
                // The running sum maps each bin to its share of the full range: 250 of 1000 gives
                // 16383. The cap is needed because ClipHistogram can leave the bins summing to
                // more than total.
                table[k] = std::min(65535.0f, std::trunc(float(sum) * scale));
            }
        }
}

// Replaces the equalised values by gains, in place, so it must run exactly once after
// BuildNodeTables. Bin k stands for the linear luminance 64 * k, whereas the equalised table is
// indexed by tone-curved luminance; rho translates from one to the other.
void CClarify::MakeGainTables(CClarifyMap& map) const
{
    const int n = map.fBins;
    std::vector<float> rho(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        rho[size_t(k)] = fSqrtCurve[size_t(std::min(64 * k, 65535))] / 64;
    // The value for bin k is read from bin i, which may be another one, so the old table has to
    // survive while the new one is written.
    std::vector<float> copy(static_cast<size_t>(n));
    for (int r = 0; r < map.fNodesY; ++r)
        for (int c = 0; c < map.fNodesX; ++c) {
            float* table = map.Node(r, c);
            std::copy(table, table + n, copy.begin());
            for (int k = 1; k < n; ++k) {
                const size_t i = size_t(std::clamp(rho[size_t(k)], 0.0f, float(n - 1)));
                const double u = copy[i] / 65535.0;
                // Squaring undoes the square root of the luminance plane, and the division turns
                // the output into a gain. Without fill, bin 256 reads about bin 511; a flat
                // histogram holds about half the range there, whose square is a quarter, or 16384,
                // so the gain is about 1.
                table[k] = float(u * u * 65535 / (64.0 * k));
            }
            // Bin 0 would divide by zero, so it borrows the gain of its neighbour.
            table[0] = n > 1 ? table[1] : 1.0f;
        }
}

void CClarify::CreateMap(const uint16_t* rgb, int width, int height, const CVector3& gains)
{
    // Dropping the old map first means that a refused image leaves no map, instead of one made
    // from another image.
    fpMap.reset();
    if (rgb == nullptr || width <= 0 || height <= 0 || int64_t(width) * height > kMaxPixels ||
        fSqrtCurve.size() != size_t(kCurveSize) || !(gains.y > 0) || !std::isfinite(gains.x) ||
        !std::isfinite(gains.z)) {
        DebugLog("Error! CClarify::CreateMap() image %dx%d (%s), curves %zu, gains (%g, %g, %g): no map", width,
                 height, rgb != nullptr ? "buffer" : "no buffer", fSqrtCurve.size(), gains.x, gains.y, gains.z);
        return;
    }
    const int wp = RoundUpToGrid(width), hp = RoundUpToGrid(height);
    const std::vector<uint16_t> plane = MakeLuminancePlane(rgb, width, height, wp, hp, gains);
    auto map = std::make_shared<CClarifyMap>(width, height, CClarifyMap::kNodes, CClarifyMap::kNodes,
                                             CClarifyMap::kBins);
    // The padded sides are multiples of the grid, so these divisions are exact and the last nodes
    // lie on the padded border.
    map->fTileWidth = wp / kGrid;
    map->fTileHeight = hp / kGrid;
    map->fMapScale = 1.0;
    map->fGains = CVector3(gains.x / gains.y, 1, gains.z / gains.y);
    // The integer division gives 65535 / 1024 = 63, so each bin spans 64 values and 65535 falls in
    // bin 1023.
    for (int v = 0; v < 65536; ++v)
        map->fBinOfValue[size_t(v)] = uint16_t(v / (65535 / 1024 + 1));
    fpMap = map;
    if (map->fpClarifyMap == nullptr)
        return;  // logged by the map; applying it changes nothing
    const std::vector<double> limits = ComputeClipLimits(1.0);
    BuildNodeTables(*map, plane, wp, hp, limits);
    MakeGainTables(*map);
}

// Applies the map to an area whose samples lie in rgb without gaps, beginning with the pixel at
// (area.left, area.top). Area and fullHeight are in the coordinates of the image being processed,
// which need not have the map's size. A refused call is logged and leaves the samples as they
// were.
void CClarify::AddFillLight(const CXRect& area, uint16_t* rgb, int fullHeight, const CVector3& g) const
{
    if (fpMap == nullptr) {
        DebugLog("CClarify::AddFillLight: fpMap == NULL");
        return;
    }
    const CClarifyMap& map = *fpMap;
    if (map.fpClarifyMap == nullptr || map.fTileWidth <= 0 || map.fTileHeight <= 0 || map.fHeight <= 0 ||
        map.fBins < 2 || map.fNodesX <= 0 || map.fNodesY <= 0) {
        DebugLog("Error! CClarify::AddFillLight() the map has no tables (tiles %dx%d): image unchanged",
                 map.fTileWidth, map.fTileHeight);
        return;
    }
    if (rgb == nullptr || fullHeight <= 0 || area.left < 0 || area.top < 0 || area.right <= area.left ||
        area.bottom <= area.top || area.bottom > fullHeight) {
        DebugLog("Error! CClarify::AddFillLight() area (%d, %d, %d, %d) of an image of height %d refused",
                 area.left, area.top, area.right, area.bottom, fullHeight);
        return;
    }
    // Tiles grow by the integer quotient of the heights; an image smaller than the map's
    // takes the exact ratio instead of a step of 0.
    const int quotient = fullHeight / map.fHeight;
    // For a map made at height 1000, an image of height 2000 doubles the tiles and one of height
    // 500 halves them.
    const double s = quotient >= 1 ? double(quotient) : double(fullHeight) / map.fHeight;
    const double tx = map.fTileWidth * s, ty = map.fTileHeight * s;
    const int lastX = map.fNodesX - 1, lastY = map.fNodesY - 1, n = map.fBins;
    const double wR = g.x * double(kWeightR), wG = g.y * double(kWeightG), wB = g.z * double(kWeightB);
    // The node columns and weights of every column of the area, found once.
    const size_t columns = size_t(area.right - area.left);
    std::vector<int32_t> nodeX0(columns), nodeX1(columns);
    std::vector<float> weightX(columns);
    for (size_t i = 0; i < columns; ++i) {
        const double gx = (area.left + int(i)) / tx;
        const int ix = int(gx);
        // Offsets are stored already multiplied by the bin count, ready to add to a node row. With
        // tiles of 51 columns, column 60 lies between nodes 1 and 2 with a weight of about 0.18.
        // Past the last node both offsets are the same, and the weight has no effect.
        nodeX0[i] = std::clamp(ix, 0, lastX) * n;
        nodeX1[i] = std::clamp(int(gx + 1), 0, lastX) * n;
        weightX[i] = float(gx - ix);
    }
    // The vector loops promise the same bits as the code below, so any change to its arithmetic,
    // types or order of operations has to be made in them too.
    if (const RunLoop loop = VectorRunLoop(wR, wG, wB)) {
        AddFillLightByRuns(loop, map, rgb, area, ty, columns, nodeX0, nodeX1, weightX, wR, wG, wB);
        return;
    }
    const size_t rowStride = size_t(map.fNodesX) * size_t(n);
    uint16_t* p = rgb;
    for (int y = area.top; y < area.bottom; ++y) {
        const double gy = y / ty;
        const int iy = int(gy);
        const float* row0 = map.fpClarifyMap.get() + size_t(std::clamp(iy, 0, lastY)) * rowStride;
        const float* row1 = map.fpClarifyMap.get() + size_t(std::clamp(int(gy + 1), 0, lastY)) * rowStride;
        const float fy = float(gy - iy);
        for (size_t i = 0; i < columns; ++i, p += 3) {
            const double l = p[0] * wR + p[1] * wG + p[2] * wB;
            // A pixel whose weighted luminance is 65536 or more, or NaN, keeps its samples; the
            // loop header still moves p on.
            if (!(l < 65536))
                continue;
            const float fx = weightX[i];
            const double h = std::clamp(l * 1024 / 65535, 0.0, double(n - 1));
            const int k = int(h);
            // At the last bin k1 equals k, which keeps the read inside the table; t is 0 there
            // because h is clamped to n - 1. A luminance of 6000 gives h of about 93.75 and so
            // blends bins 93 and 94.
            const int k1 = std::min(k, n - 2) + 1;
            const float t = float(h - k);
            auto at = [&](const float* node) { return node[k] * (1 - t) + node[k1] * t; };
            const float top = (1 - fx) * at(row0 + nodeX0[i]) + fx * at(row0 + nodeX1[i]);
            const float bottom = (1 - fx) * at(row1 + nodeX0[i]) + fx * at(row1 + nodeX1[i]);
            const float gain = (1 - fy) * top + fy * bottom;
            // One gain for all three samples keeps their ratios until one reaches 65535. The
            // result is truncated, so the lower bound of 0.1 is stored as 0.
            for (int c = 0; c < 3; ++c)
                p[c] = uint16_t(std::min(std::max(float(p[c]) * gain, 0.1f), 65535.0f));
        }
    }
}

// ---- Entry points -------------------------------------------------------------------------------

std::shared_ptr<CClarifyMap> CreateClarifyMap(const uint16_t* rgb, int width, int height, const CVector3& gains,
                                              double fillAmount, double contrastAmount)
{
    CClarify clarify(nullptr, fillAmount, contrastAmount);
    clarify.CreateMap(rgb, width, height, gains);
    // The shared pointer outlives the local object. It is null when CreateMap refused the input,
    // and may hold a map without tables when memory ran out.
    return clarify.GetMap();
}

void ApplyFillLight(uint16_t* rgb, int width, int height, const CVector3& gains, int fillAmount, int contrastAmount)
{
    CClarify clarify(nullptr, fillAmount, contrastAmount);
    clarify.CreateMap(rgb, width, height, gains);
    // The map is complete before the samples it was built from are overwritten. A refused image
    // was already logged by CreateMap, and the test avoids a second message.
    if (clarify.GetMap() != nullptr)
        clarify.AddFillLight(CXRect(0, 0, width, height), rgb, height, gains);
}

void ApplyFillLightWithMap(uint16_t* rgb, const CXRect& area, int fullHeight, std::shared_ptr<CClarifyMap> map,
                           const CVector3& gains)
{
    CClarify clarify(std::move(map));
    // A null map needs no test here, because AddFillLight logs it and returns before touching the
    // samples.
    clarify.AddFillLight(area, rgb, fullHeight, gains);
}

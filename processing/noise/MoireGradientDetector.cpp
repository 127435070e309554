#include "processing/noise/MoireGradientDetector.h"

#include "processing/noise/MoireGradientDetectorPrivate.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/Progress.h"
#include "core/image/GenImage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Map rows cleared and measured together in Run's sweep: a band of the map (6000 floats a row
// at 24 megapixels) and the mosaic rows its windows reach stay in the level-2 cache.
constexpr int32_t kSweepRows = 16;

// The single-precision 0.1 that keeps the level sums away from zero.
constexpr double kLevelGuard = double(0.1f);

struct sClassStats {
    double mean = 0;
    double sd = 0;
};

// The eight-site loops when the processor has AVX-512 and vectors are allowed; the plain loops
// finish every row either way.
bool VectorSites()
{
    return ProcessorHasAvx512() && VectorCodeAllowed();
}

// The samples of a 7 x 7 window through its seven row pointers, centre (0, 0).
struct sWindow {
    const uint16_t* rows[7];
    int32_t x;
    double At(int32_t dx, int32_t dy) const { return double(rows[dy + 3][x + dx]); }
};

}  // namespace

CMoireGradientDetector::CMoireGradientDetector(const CGenImage* mosaic, const CXRect& crop, bool useLabelling,
                                               double threshold, double noiseLevel, double dumpScale,
                                               int32_t suppression, CTaskQueues* progress)
    : fGradientThreshold(threshold),
      fSuppressionIndex(suppression),
      fCropRect(crop),
      fBayerImage(mosaic),
      fUseLabelling(useLabelling),
      fDump(IsDebugKeySet("DumpMoire")),
      fDumpScale(dumpScale),
      fProgress(progress)
{
    const double t = threshold;
    fDarkThreshold = t - 10.0 * suppression;
    switch (suppression) {
        case 1: fNoiseThreshold = t - 10; break;
        case 2: fNoiseThreshold = t - 20; break;
        case 3: fNoiseThreshold = t / 8; break;
        default: fNoiseThreshold = t / 9; break;
    }
    fNoiseClamped = std::min(std::max(noiseLevel, 20.0), 80.0);
    fLevelOffset = std::min(102.4 * fNoiseClamped, 4096.0);
}

namespace {

// ClearUnmeasuredSites over rows y0 .. y1 - 1.
void ClearRows(const CMoireGradientDetector& d, CGenImage& map, int32_t y0, int32_t y1)
{
    // The bounds of GreenGradient's rows and columns and of ForRedBlueSites': in each row the
    // greens are one column class (even or odd) and the red or blue sites the other, and
    // each class is measured over one run begin, begin + 2, ... < end at most.
    const int32_t w = map.fWidth, h = map.fHeight;
    const CXRect& crop = d.fCropRect;
    const int32_t greenY = std::max(crop.top | 1, 1), greenYEnd = std::min(crop.bottom, h - 1);
    const int32_t greenX = std::max(crop.left & ~1, 2), greenXEnd = std::min(crop.right, w - 1);
    const int32_t siteY = std::max(crop.top & ~1, 4), siteYEnd = std::min(h - 3, crop.bottom);
    const int32_t siteX = std::max(crop.left & ~1, 4), siteXEnd = std::min(w - 3, crop.right);
    for (int32_t y = std::max(y0, 0); y < std::min(y1, h); ++y) {
        int32_t begin[2] = {0, 0}, end[2] = {0, 0};
        if (y >= greenY && y < greenYEnd) {
            const int32_t x0 = (y & 1) != 0 ? greenX : greenX - 1;
            begin[x0 & 1] = x0;
            end[x0 & 1] = greenXEnd;
        }
        if (y >= siteY && y < siteYEnd) {
            const int32_t x0 = (y & 1) != 0 ? siteX - 1 : siteX;
            begin[x0 & 1] = x0;
            end[x0 & 1] = siteXEnd;
        }
        float* out = reinterpret_cast<float*>(map.GetRow(y));
        for (int32_t parity = 0; parity < 2; ++parity) {
            const int32_t runEnd = begin[parity] < end[parity] ? begin[parity] : w;
            for (int32_t x = parity; x < runEnd; x += 2)
                out[x] = 0;
            if (begin[parity] < end[parity])
                for (int32_t x = end[parity] + ((end[parity] ^ parity) & 1); x < w; x += 2)
                    out[x] = 0;
        }
    }
}

// GreenGradient over rows y0 .. y1 - 1.
void GreenRows(const CMoireGradientDetector& d, CGenImage& map, int32_t y0, int32_t y1)
{
    const CGenImage& m = *d.fBayerImage;
    const CXRect& crop = d.fCropRect;
    const int32_t w = m.fWidth, h = m.fHeight;
    const int32_t yEnd = std::min({crop.bottom, h - 1, y1});
    const int32_t xEnd = std::min(crop.right, w - 1);
    const int32_t xStart = std::max(crop.left & ~1, 2);
    const double lo = d.fClampLow, hi = d.fClampHigh, noise = d.fNoiseThreshold;
    const double dark = std::trunc(d.fDarkThreshold);
    auto diff = [&](double t, double n) {
        double v = std::clamp(t - n, lo * t, hi * t);
        return std::fabs(v) < noise ? 0.0 : v;
    };
    sMoireSiteParams params;
    params.lo = lo;
    params.hi = hi;
    params.noise = noise;
    params.darkCentre = dark;
    const bool vector = VectorSites();
    for (int32_t y = std::max({crop.top | 1, 1, y0}); y < yEnd; ++y) {
        const auto* up = reinterpret_cast<const uint16_t*>(m.GetRow(y - 1));
        const auto* row = reinterpret_cast<const uint16_t*>(m.GetRow(y));
        const auto* down = reinterpret_cast<const uint16_t*>(m.GetRow(y + 1));
        float* out = reinterpret_cast<float*>(map.GetRow(y));
        // Greens sit at even columns of odd rows and odd columns of even rows.
        int32_t x = (y & 1) != 0 ? xStart : xStart - 1;
        if (vector)
            x = MoireGreenRowAvx512(up, row, down, out, x, xEnd, w, params);
        for (; x < xEnd; x += 2) {
            const double t = row[x];
            if (t < dark) {
                out[x] = 0;
                continue;
            }
            const double ul = up[x - 1], ur = up[x + 1], ll = down[x - 1], lr = down[x + 1];
            const double dul = diff(t, ul), dur = diff(t, ur), dll = diff(t, ll), dlr = diff(t, lr);
            out[x] = float(std::fabs((std::fabs(dul + dlr) + std::fabs(dur + dll)) / (t + ul + ur + ll + lr + kLevelGuard)));
        }
    }
}

// The eight neighbour differences of a red or blue centre scaled to green level b, the
// diagonals scaled by k: their clamped, noise-zeroed sums of opposite pairs over the level sum
// without its offset.
struct sCrossTerms {
    double pairSum = 0;   // |dL + dR| + |dUR + dLL| + |dU + dD| + |dUL + dLR|
    double levelSum = 0;  // B + the eight neighbours, diagonals scaled by k
};

sCrossTerms CrossTerms(const sWindow& win, double b, double k, double lo, double hi, double noise)
{
    const double ul = k * win.At(-1, -1), u = win.At(0, -1), ur = k * win.At(1, -1), l = win.At(-1, 0);
    const double r = win.At(1, 0), ll = k * win.At(-1, 1), dn = win.At(0, 1), lr = k * win.At(1, 1);
    auto diff = [&](double n) {
        double d = std::clamp(b - n, lo * b, hi * b);
        return std::fabs(d) < noise ? 0.0 : d;
    };
    const double dul = diff(ul), du = diff(u), dur = diff(ur), dl = diff(l), dr = diff(r), dll = diff(ll),
                 dd = diff(dn), dlr = diff(lr);
    return {std::fabs(dl + dr) + std::fabs(dur + dll) + std::fabs(du + dd) + std::fabs(dul + dlr),
            b + ul + u + ur + l + r + ll + dn + lr};
}

// Column sums of a site row's 7-row band, values and squares (exact in 64-bit integers): E3
// over rows y - 2, y, y + 2; O2 over rows y - 1, y + 1; O4 over O2's rows and y - 3, y + 3.
// The class sums of a red or blue site are then sums of a few columns: for the site's own
// colour E3 at columns x - 2, x, x + 2; its 4-neighbour greens are O2 at x, its row greens E3
// at x +- 1, and so on.
struct sColumnSums {
    std::vector<int64_t> e3, o2, o4, e3q, o2q, o4q;
    void Fill(const CGenImage& m, int32_t y, int32_t x0, int32_t x1)
    {
        const size_t w = size_t(m.fWidth);
        for (auto* v : {&e3, &o2, &o4, &e3q, &o2q, &o4q})
            if (v->size() != w)
                v->assign(w, 0);
        const uint16_t* r[7];
        for (int32_t i = 0; i < 7; ++i)
            r[i] = reinterpret_cast<const uint16_t*>(m.GetRow(y - 3 + i));
        for (int32_t x = std::max(x0, 0); x < std::min(x1, m.fWidth); ++x) {
            const int64_t a = r[1][x], b = r[3][x], c = r[5][x], d = r[2][x], e = r[4][x], f = r[0][x], g = r[6][x];
            e3[size_t(x)] = a + b + c;
            e3q[size_t(x)] = a * a + b * b + c * c;
            o2[size_t(x)] = d + e;
            o2q[size_t(x)] = d * d + e * e;
            o4[size_t(x)] = d + e + f + g;
            o4q[size_t(x)] = d * d + e * e + f * f + g * g;
        }
    }
    // From the band of site row y - 2 to that of y (both filled over the same columns): each
    // sum gains its new bottom row and loses its old top one.
    void Advance(const CGenImage& m, int32_t y, int32_t x0, int32_t x1, bool vector)
    {
        auto row = [&m](int32_t i) { return reinterpret_cast<const uint16_t*>(m.GetRow(i)); };
        const uint16_t* const r[6] = {row(y + 2), row(y - 4), row(y + 1), row(y - 3), row(y + 3), row(y - 5)};
        int32_t x = std::max(x0, 0);
        const int32_t end = std::min(x1, m.fWidth);
        if (vector) {
            int64_t* const sums[6] = {e3.data(), e3q.data(), o2.data(), o2q.data(), o4.data(), o4q.data()};
            x = MoireAdvanceColumnsAvx512(r, sums, x, end);
        }
        for (; x < end; ++x) {
            const size_t i = size_t(x);
            const int64_t a = r[0][x], b = r[1][x], c = r[2][x], d = r[3][x], e = r[4][x], f = r[5][x];
            e3[i] += a - b;
            e3q[i] += a * a - b * b;
            o2[i] += c - d;
            o2q[i] += c * c - d * d;
            o4[i] += e - f;
            o4q[i] += e * e - f * f;
        }
    }
};

struct sClassSums {
    int64_t same, sameSq, green, greenSq, opposite, oppositeSq;
};

// The column sums of the red rows and of the blue rows, carried from one row of a class to
// its next.
struct sRedBlueSums {
    sColumnSums classSums[2];
};

// Visits the red sites (even rows and columns) and the blue ones (odd rows and columns) at
// least three samples inside the mosaic and inside the crop, in rows y0 .. y1 - 1. Calls over
// consecutive row ranges, from the top, carry their column sums in `carried`.
// With vector set, the eight-site loop takes each row first.
template <class Measure>
void ForRedBlueSites(const CGenImage& m, const CXRect& crop, CGenImage& map, int32_t y0, int32_t y1,
                     sRedBlueSums& carried, bool wholeWindow, const sMoireSiteParams* vector, Measure measure)
{
    const int32_t w = m.fWidth, h = m.fHeight;
    const int32_t yEnd = std::min(h - 3, crop.bottom), xEnd = std::min(w - 3, crop.right);
    const int32_t redY = std::max(crop.top & ~1, 4), redX = std::max(crop.left & ~1, 4);
    // Red rows and blue rows in turn, each class with its own column sums: a row's window
    // then shares six of its seven rows with the one before, and the map goes by once.
    sColumnSums* classSums = carried.classSums;
    for (int32_t y = std::max(redY, y0); y < std::min(yEnd, y1); ++y) {
        const int32_t site = (y - redY) & 1;  // 0: red rows, 1: blue rows
        const int32_t x0 = site == 0 ? redX : redX - 1;
        if (x0 >= xEnd)
            continue;
        sColumnSums& cols = classSums[site];
        sWindow win{};
        for (int32_t i = 0; i < 7; ++i)
            win.rows[i] = reinterpret_cast<const uint16_t*>(m.GetRow(y - 3 + i));
        float* out = reinterpret_cast<float*>(map.GetRow(y));
        int32_t x = x0;
        if (vector != nullptr && !wholeWindow) {
            // The labelling loop sums its classes from the rows: the column sums are needed
            // only where the plain loop finishes the row.
            x = MoireRedBlueLabellingRowAvx512(win.rows, out, x, xEnd, w, *vector);
            cols.Fill(m, y, x - 3, xEnd + 3);
        } else if (y < redY + 2) {
            cols.Fill(m, y, x0 - 3, xEnd + 3);
        } else {
            cols.Advance(m, y, x0 - 3, xEnd + 3, vector != nullptr);
        }
        const int64_t* e3 = cols.e3.data();
        const int64_t* o2 = cols.o2.data();
        const int64_t* o4 = cols.o4.data();
        const int64_t* e3q = cols.e3q.data();
        const int64_t* o2q = cols.o2q.data();
        const int64_t* o4q = cols.o4q.data();
        if (vector != nullptr && wholeWindow) {
            const int64_t* const columns[6] = {e3, o2, o4, e3q, o2q, o4q};
            x = MoireRedBlueWholeWindowRowAvx512(win.rows, columns, out, x, xEnd, w, *vector);
        }
        for (; x < xEnd; x += 2) {
            win.x = x;
            sClassSums c;
            c.same = e3[x - 2] + e3[x] + e3[x + 2];
            c.sameSq = e3q[x - 2] + e3q[x] + e3q[x + 2];
            if (wholeWindow) {
                // The whole 7 x 7 window: greens on the site's rows at odd offsets, on
                // the other rows at even ones; the opposite colour at odd rows and columns.
                c.green = e3[x - 3] + e3[x - 1] + e3[x + 1] + e3[x + 3] + o4[x - 2] + o4[x] + o4[x + 2];
                c.greenSq = e3q[x - 3] + e3q[x - 1] + e3q[x + 1] + e3q[x + 3] + o4q[x - 2] + o4q[x] + o4q[x + 2];
                c.opposite = o4[x - 3] + o4[x - 1] + o4[x + 1] + o4[x + 3];
                c.oppositeSq = o4q[x - 3] + o4q[x - 1] + o4q[x + 1] + o4q[x + 3];
            } else {
                // Greens within two rows and columns; the opposite colour at rows and
                // columns 1 and 3 away, without the four corners.
                c.green = e3[x - 1] + e3[x + 1] + o2[x - 2] + o2[x] + o2[x + 2];
                c.greenSq = e3q[x - 1] + e3q[x + 1] + o2q[x - 2] + o2q[x] + o2q[x + 2];
                c.opposite = o4[x - 1] + o4[x + 1] + o2[x - 3] + o2[x + 3];
                c.oppositeSq = o4q[x - 1] + o4q[x + 1] + o2q[x - 3] + o2q[x + 3];
            }
            out[x] = measure(win, c);
        }
    }
}

sClassStats FromSums(int64_t sum, int64_t squares, double n)
{
    const double mean = double(sum) / n;
    const double variance = double(squares) / n - mean * mean;
    return {mean, variance < 0 ? 0.0 : std::sqrt(variance)};
}

// The vector loops' settings both red/blue measures share.
sMoireSiteParams SiteParams(const CMoireGradientDetector& d)
{
    sMoireSiteParams params;
    params.lo = d.fClampLow;
    params.hi = d.fClampHigh;
    params.noise = d.fNoiseThreshold;
    params.darkCentre = std::trunc(d.fDarkThreshold);
    return params;
}

// CombinedGradient over rows y0 .. y1 - 1.
void LabellingRows(const CMoireGradientDetector& d, CGenImage& map, int32_t y0, int32_t y1, sRedBlueSums& carried)
{
    const double dark = d.fDarkThreshold, n = d.fNoiseClamped, kOffset = d.fLevelOffset;
    const double darkCentre = std::trunc(d.fDarkThreshold);
    const double o = std::min(128.0, 2 * n), k4 = 4 * n;
    const double z = std::min(31.0, 10.0 * (d.fSuppressionIndex - 1) + 12.0);
    const double lo = d.fClampLow, hi = d.fClampHigh, noise = d.fNoiseThreshold;
    sMoireSiteParams params = SiteParams(d);
    params.dark = dark;
    params.o = o;
    params.k4 = k4;
    params.z = z;
    params.levelOffset = kOffset;
    const sMoireSiteParams* vector = VectorSites() ? &params : nullptr;
    const auto measure = [&](const sWindow& win, const sClassSums& sums) -> float {
        const double t = win.At(0, 0);
        if (t < darkCentre)
            return 0.0f;
        const sClassStats ss = FromSums(sums.same, sums.sameSq, 9), sg = FromSums(sums.green, sums.greenSq, 12),
                          so = FromSums(sums.opposite, sums.oppositeSq, 12);
        if (ss.mean < dark || sg.mean < dark || so.mean < dark)
            return 0.0f;
        const double sds = std::max(0.0, ss.sd - o), sdg = std::max(0.0, sg.sd - o), sdo = std::max(0.0, so.sd - o);
        if (sds < 1 && sdg < 1 && sdo < 1)
            return 0.0f;
        const double fg = sdg / (kOffset + sg.mean), js = sds / (ss.mean + kOffset), jo = sdo / (so.mean + kOffset);
        double c = 0;
        if (fg > js && fg > jo) {
            c = (fg - js) + (fg - jo) - 2 * std::fabs(ss.sd / (ss.mean + kOffset) - so.sd / (so.mean + kOffset));
            c = c < 0 ? 0.0 : std::min(0.25, c * z);
        }
        const double b = t * (k4 + sg.mean) / (ss.mean + k4);
        const double k = (k4 + sg.mean) / (so.mean + k4);
        const sCrossTerms terms = CrossTerms(win, b, k, lo, hi, noise);
        const double gradient = 4 * (std::fabs(terms.pairSum / (2 * kOffset + terms.levelSum)) - 2 * std::fabs(js - jo));
        return float(std::max(c, gradient));
    };
    ForRedBlueSites(*d.fBayerImage, d.fCropRect, map, y0, y1, carried, false, vector, measure);
}

// CombinedGradientNoLab over rows y0 .. y1 - 1.
void WholeWindowRows(const CMoireGradientDetector& d, CGenImage& map, int32_t y0, int32_t y1,
                     sRedBlueSums& carried)
{
    const double darkCentre = std::trunc(d.fDarkThreshold);
    const double gain = std::min(15.0, 4.0 * d.fSuppressionIndex);
    const double lo = d.fClampLow, hi = d.fClampHigh, noise = d.fNoiseThreshold;
    sMoireSiteParams params = SiteParams(d);
    params.gain = gain;
    const sMoireSiteParams* vector = VectorSites() ? &params : nullptr;
    const auto measure = [&](const sWindow& win, const sClassSums& sums) -> float {
        const double t = win.At(0, 0);
        if (t < darkCentre)
            return 0.0f;
        const sClassStats ss = FromSums(sums.same, sums.sameSq, 9), sg = FromSums(sums.green, sums.greenSq, 24),
                          so = FromSums(sums.opposite, sums.oppositeSq, 16);
        const double b = t * sg.mean / (ss.mean + 0.1);
        const double k = sg.mean / (so.mean + 0.1);
        const sCrossTerms terms = CrossTerms(win, b, k, lo, hi, noise);
        // The deviations are taken over the guarded means too: a class of zeros divides by 0.1.
        const double w = ss.sd / (ss.mean + 0.1) - so.sd / (so.mean + 0.1);
        const double value = (-1.3 * std::fabs(w) + std::fabs(terms.pairSum / (terms.levelSum + kLevelGuard))) * gain;
        return float(std::max(0.0, value));
    };
    ForRedBlueSites(*d.fBayerImage, d.fCropRect, map, y0, y1, carried, true, vector, measure);
}

}  // namespace

void CMoireGradientDetector::ClearUnmeasuredSites(CGenImage& map) const
{
    ClearRows(*this, map, 0, map.fHeight);
}

void CMoireGradientDetector::GreenGradient(CGenImage& map) const
{
    GreenRows(*this, map, 0, map.fHeight);
}

void CMoireGradientDetector::CombinedGradient(CGenImage& map) const
{
    sRedBlueSums sums;
    LabellingRows(*this, map, 0, map.fHeight, sums);
}

void CMoireGradientDetector::CombinedGradientNoLab(CGenImage& map) const
{
    sRedBlueSums sums;
    WholeWindowRows(*this, map, 0, map.fHeight, sums);
}

std::unique_ptr<CGenImage> CMoireGradientDetector::Run()
{
    if (fBayerImage == nullptr || !fBayerImage->IsValid() || fBayerImage->fType != 1 ||
        fBayerImage->fChannels != 1) {
        DebugTrace("CMoireGradientDetector::Run() mosaic missing or not 16-bit single-channel");
        return nullptr;
    }
    if (fProgress != nullptr && fProgress->IsCancelled())
        return nullptr;
    // Every element is written once: the measures write their sites, ClearUnmeasuredSites the
    // rest, so the map need not be cleared first.
    auto map = std::make_unique<CGenImage>(fBayerImage->fWidth, fBayerImage->fHeight, 1, 5,
                                           CGenImage::kUninitialised, nullptr);
    if (!map->IsValid())
        return nullptr;
    if (fDump) {
        // The dumps show the green measure alone, then the map.
        ClearUnmeasuredSites(*map);
        GreenGradient(*map);
        DumpGradMap(*map, "Green");
        if (fUseLabelling) {
            CombinedGradient(*map);
            DumpGradMap(*map, "CombinedVC");
            return map;
        }
        CombinedGradientNoLab(*map);
    } else {
        // The clearing and the measures go down the map together, a band of rows at a time:
        // each map row is fetched once and written back once, not once per measure.
        sRedBlueSums sums;
        for (int32_t y = 0; y < map->fHeight; y += kSweepRows) {
            const int32_t end = std::min(map->fHeight, y + kSweepRows);
            ClearRows(*this, *map, y, end);
            GreenRows(*this, *map, y, end);
            if (fUseLabelling)
                LabellingRows(*this, *map, y, end, sums);
            else
                WholeWindowRows(*this, *map, y, end, sums);
        }
        if (fUseLabelling)
            return map;
    }
    if (fProgress != nullptr)
        fProgress->AdvanceProgress(uint16_t(fProgress->GetProgressSpan() / 20));
    return map;
}

void CMoireGradientDetector::DumpGradMap(const CGenImage& map, const char* name) const
{
    if (!fDump)
        return;
    CGenImage bytes(map.fWidth, map.fHeight, 1, 0, CGenImage::kZeroed, nullptr);
    if (!bytes.IsValid())
        return;
    float lowest = std::numeric_limits<float>::max(), highest = std::numeric_limits<float>::lowest();
    for (int32_t y = 0; y < map.fHeight; ++y) {
        const float* in = reinterpret_cast<const float*>(map.GetRow(y));
        uint8_t* out = bytes.GetRow(y);
        for (int32_t x = 0; x < map.fWidth; ++x) {
            lowest = std::min(lowest, in[x]);
            highest = std::max(highest, in[x]);
            out[x] = uint8_t(std::clamp(double(in[x]) * fDumpScale, 0.0, 255.0));
        }
    }
    const std::string dumpName = std::string(name) + "GradMap" + std::to_string(fSuppressionIndex) + "S";
    bytes.DumpRaw(dumpName.c_str());
    if (GetDebugValue("LogMoire") > 3)
        DebugTrace("Gradient mask creation: min=%g max=%g", double(lowest), double(highest));
}

// Red and blue of fImageDir from the complete greens (the colour pass of the main pass and
// of the full noise-reducing pre-pass), and the blur of the greens in flat areas.
//
// The colour pass sweeps the red and blue sites first (the opposite colour of each), then the
// green sites (both colours), in place in row order. Its default blends, per site, an additive
// estimate (green plus the neighbours' colour difference) with a multiplicative one (green
// times their colour ratio), each neighbour weighed by how close its green is to the site's.
// Every value stored goes through Dcb::ToSample.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// The integer-valued basic estimates: a numerator that is not positive gives 0, else its
// quotient, truncated, at most 65535.
inline uint16_t BasicQuotient(int32_t numerator, int32_t divisor)
{
    if (numerator <= 0)
        return 0;
    return uint16_t(std::min(numerator / divisor, 65535));
}

inline double Pow8(double t)
{
    const double t2 = t * t;
    const double t4 = t2 * t2;
    return t4 * t4;
}

// What one call of the colour pass reads of fImageDir around a site p, with the settings it
// uses. Offsets are in pixels.
struct sColorSite {
    const uint16_t* image;
    int64_t p;
    double m;  // fMaxMultColor4moderator
    double compare;
    double matchDesat;

    double G(int64_t o) const { return image[(p + o) * 4 + 1]; }
    double X(int64_t o, int plane) const { return image[(p + o) * 4 + plane]; }
    double Ratio(int64_t o, int plane) const { return (X(o, plane) + m) / (G(o) + m); }
    // The colour a moderated ratio q = (X + m) / (G + m) gives at green g: the moderator is
    // taken out again, so that a flat colour comes back as it was (q x g alone would pull every
    // colour toward green by (X - G) m / (G + m)).
    double FromRatio(double q, double g) const { return q * (g + m) - m; }
    // The weight of a neighbour by its green distance d: matchDesat x max(0, 1 - d)^8.
    double W8(double d, double scale) const { return scale * Pow8(std::max(0.0, 1.0 - d)); }
    int Code(int64_t o) const { return image[(p + o) * 4 + 3]; }
};

// The mean of the greens of the site and its two neighbours along the step a, at least 1.
inline double D3(const sColorSite& s, int64_t a) { return std::max(1.0, (s.G(0) + s.G(-a) + s.G(a)) / 3); }

// How alike the line of three pixels across the step b on side `side` is to the site's own
// line along a: 1 - the root mean square of their green differences, relative to d3.
inline double LineSimilarity(const sColorSite& s, int64_t a, int64_t b, int side, double d3)
{
    double squares = 0;
    for (int64_t k = -1; k <= 1; ++k) {
        const double diff = s.G(k * a) - s.G(k * a + side * b);
        squares += diff * diff;
    }
    return std::max(0.0, 1.0 - std::sqrt(squares / 3) * s.compare / d3);
}

// The weight of the first side (-b) from comparing the green sums of the sides across a with
// the site's own: the side whose sum is nearer gets more.
inline double SideWeight(const sColorSite& s, int64_t a, int64_t b)
{
    const double site = 2 * s.G(0) + s.G(-a) + s.G(a);
    double e[2];
    for (int i = 0; i < 2; ++i) {
        const int64_t side = i == 0 ? -b : b;
        const double sum = s.G(side - a) + s.G(side + a) + 2 * s.G(side);
        e[i] = (s.m + s.G(0) + std::fabs(site - sum)) / (s.m + site);
    }
    const double total = e[0] + e[1];
    return total > 0 ? 1 - e[0] / total : 0.5;
}

// The ratio of the multiplicative estimate from weights w and ratios r of the neighbours:
// sum w r / max(S, 1) + max(0, 1 - S).
inline double RatioBlend(double sumWR, double sumW)
{
    return sumWR / std::max(sumW, 1.0) + std::max(0.0, 1.0 - sumW);
}

}  // namespace

void CDcbInterpolation::DoColor()
{
    const int32_t w = fDirWidth;
    const int32_t h = fDirHeight;
    uint16_t* image = fImageDir.get();
    int32_t desaturated = 0;
    int32_t choices = 0;
    const int variant = fMultColorAfter;
    if (image != nullptr && h >= 3 && w >= 3) {
        sColorSite s{image, 0, double(fMaxMultColor4moderator), fCompareDiffFactor, fMatchDesat};
        const int64_t U = -int64_t(w), D = w, L = -1, R = 1;
        // The neighbours of the first sweep in the order the confidence count takes them.
        const int64_t order[8] = {U + L, U + R, D + L, D + R, U, L, R, D};
        const int confidence = std::clamp(fMultColConf, 0, 8);
        // The default blend goes in vector rows where the processor has them: the same bits.
        bool rows512 = variant == 7 && Dcb::CandidateVectorWidth() >= 512;
        const Dcb::sColorSettings set{s.m, s.compare, fMatchDesat};
        // The sites of a row from column first: first, first + 2, .. w - 2.
        auto sites = [w](int32_t first) { return w - 2 >= first ? (w - 2 - first) / 2 + 1 : 0; };

        // The vector rows take both sweeps in one pass down the image, the green sites of a row
        // right after the red and blue sites of the row below: the green sites read only red
        // and blue sites of their own row and the rows beside it, all done by then, and the
        // first sweep reads green pixels only of its own row and the rows beside it, none of
        // which the second has reached. So every value read is the one the two sweeps read.
        // The red and blue sites' greens, colours and ratios, which four sites or green sites
        // each read, are taken once a row into records (a ring of four rows): the own colour
        // before the row's first sweep, the opposite one after it.
        const int64_t stride = Dcb::ColorSiteRecordStride(w);
        DcbBuffer<double> records;
        if (rows512) {
            records = AllocateBuffer<double>(uint64_t(stride) * 6, 4, "DoColor() site records");
            rows512 = records != nullptr;  // else the plain code, with the same bits
        }
        if (rows512) {
            auto parity = [](int32_t r) { return ColorAt(r, r) == 0 ? 0 : 1; };
            auto record = [&](int32_t r) { return records.get() + (r & 3) * 6 * stride; };
            auto own = [&](int32_t r) { Dcb::ColorSiteRecordOwn512(image, w, r, parity(r), set, record(r)); };
            auto opposite = [&](int32_t r) {
                Dcb::ColorSiteRecordOpposite512(image, w, r, parity(r), set, record(r));
            };
            auto sitesRow = [&](int32_t r) {
                const int32_t first = parity(r) == 0 ? 2 : 1;
                return Dcb::ColorSitesRow512(image, w, int64_t(r) * w + first, sites(first), 2 - ColorAt(r, r),
                                             confidence, set, record(r - 1), record(r + 1));
            };
            auto greensRow = [&](int32_t r) {
                const int32_t first = parity(r) == 0 ? 1 : 2;
                return Dcb::ColorGreensRow512(image, w, int64_t(r) * w + first, sites(first), ColorAt(r, r), set,
                                              record(r - 1) + parity(r), record(r), record(r + 1) + parity(r));
            };
            own(0);
            opposite(0);  // the edge rows keep their colours
            own(1);
            for (int32_t r = 1; r <= h - 2; ++r) {
                own(r + 1);
                desaturated += sitesRow(r);
                opposite(r);
                if (r >= 2)
                    desaturated += greensRow(r - 1);
            }
            opposite(h - 1);
            desaturated += greensRow(h - 2);
        }

        // Sweep 1: the opposite colour x of each red and blue site.
        for (int32_t r = 1; r <= h - 2 && !rows512; ++r) {
            const int own = ColorAt(r, r);
            const int x = 2 - own;
            for (int32_t c = own == 0 ? 2 : 1; c <= w - 2; c += 2) {
                s.p = int64_t(r) * w + c;
                const double g = s.G(0);
                const bool vertical = s.Code(0) == 1;
                const int64_t a = vertical ? D : R;  // along the decided direction
                const int64_t b = vertical ? R : D;  // across it
                double value = 0;
                switch (variant) {
                case 7: {
                    const double divisor = g == 0 ? 1 : g;
                    double sumW = 0, sumWR = 0, sumWE = 0;
                    for (int i = 0; i < confidence; ++i) {
                        const int64_t o = order[i];
                        const double weight = s.W8(std::fabs(g - s.G(o)) * s.compare / divisor, fMatchDesat);
                        sumW += weight;
                        sumWR += weight * s.Ratio(o, x);
                        sumWE += weight * (s.X(o, x) - s.G(o));
                    }
                    const double norm = std::max(sumW, 1.0);
                    const double q = std::max(0.0, 1.0 - sumW) + sumWR / norm;
                    const double additive = g + sumWE / norm;
                    // At a blue site the red estimate leans on the ratio where red is weak.
                    const double blend = x == 0 ? std::min(1.0, 0.5 / (q * q)) : 0.5;
                    value = (1 - blend) * additive + blend * s.FromRatio(q, g);
                    desaturated += sumW < 1 ? 1 : 0;
                    break;
                }
                case 3: {
                    const double d3 = D3(s, a);
                    double f = 0, sum = 0;
                    for (const int side : {-1, 1}) {
                        const double similarity = LineSimilarity(s, a, b, side, d3);
                        const int64_t d1 = side * b - a, d2 = side * b + a;
                        const double mean = (s.G(d1) + s.G(side * b) + s.G(d2)) / 3;
                        f += similarity;
                        sum += similarity * (s.X(d1, x) + s.X(d2, x)) / (2 * mean);
                    }
                    value = g * (sum / std::max(1.0, f) + std::max(0.0, 1 - f));
                    choices += f < 1 ? 1 : 0;
                    break;
                }
                case 4: {
                    const double first = SideWeight(s, a, b);
                    const double r1 = (s.Ratio(-b - a, x) + s.Ratio(-b + a, x)) / 2;
                    const double r2 = (s.Ratio(b - a, x) + s.Ratio(b + a, x)) / 2;
                    value = s.FromRatio(first * r1 + (1 - first) * r2, g);
                    break;
                }
                case 5:
                case 6: {
                    const double d3 = D3(s, a);
                    double sumW = 0, sumWR = 0, sumWE = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int64_t o = order[i];
                        const double weight = s.W8(std::fabs(g - s.G(o)) * s.compare / d3, fMatchDesat);
                        sumW += weight;
                        sumWR += weight * s.Ratio(o, x);
                        sumWE += weight * (s.X(o, x) - s.G(o));
                    }
                    value = variant == 5 ? s.FromRatio(RatioBlend(sumWR, sumW), g) : g + sumWE / std::max(sumW, 1.0);
                    desaturated += sumW < 1 ? 1 : 0;
                    break;
                }
                default: {
                    int32_t numerator = 4 * int32_t(g);
                    for (int i = 0; i < 4; ++i)
                        numerator += int32_t(s.X(order[i], x)) - int32_t(s.G(order[i]));
                    image[s.p * 4 + x] = BasicQuotient(numerator, 4);
                    continue;
                }
                }
                image[s.p * 4 + x] = Dcb::ToSample(value);
            }
        }

        // Sweep 2: both colours of each green site; hc is the colour of the left and right
        // neighbours, vc that of the upper and lower ones.
        for (int32_t r = 1; r <= h - 2 && !rows512; ++r) {
            const int hc = ColorAt(r, r);
            const int vc = 2 - hc;
            for (int32_t c = hc == 0 ? 1 : 2; c <= w - 2; c += 2) {
                s.p = int64_t(r) * w + c;
                const double g = s.G(0);
                double hv[2] = {0, 0};  // the new hc and vc
                const int64_t four[4] = {U, L, R, D};
                switch (variant) {
                case 7: {
                    const double divisor = g == 0 ? 1 : g;
                    double d[4];
                    double sumW = 0, sumH = 0, sumV = 0, addH = 0, addV = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int64_t o = four[i];
                        d[i] = std::fabs(g - s.G(o)) * s.compare / divisor;
                        const double weight = s.W8(d[i], fMatchDesat);
                        sumW += weight;
                        sumH += weight * s.Ratio(o, hc);
                        sumV += weight * s.Ratio(o, vc);
                        addH += weight * (s.X(o, hc) - s.G(o));
                        addV += weight * (s.X(o, vc) - s.G(o));
                    }
                    const double norm = std::max(sumW, 1.0);
                    const double rest = std::max(0.0, 1.0 - sumW);
                    const double q[2] = {sumH / norm + rest, sumV / norm + rest};
                    const double additive[2] = {g + addH / norm, g + addV / norm};
                    const int colour[2] = {hc, vc};
                    for (int k = 0; k < 2; ++k) {
                        const double blend = colour[k] == 0 ? std::min(1.0, 0.5 / (q[k] * q[k])) : 0.5;
                        hv[k] = (1 - blend) * additive[k] + blend * s.FromRatio(q[k], g);
                    }
                    // Along the smoother direction the value stays between the estimates of
                    // its two neighbours there, ordered by their own samples.
                    const bool verticalSmoother = d[1] + d[2] > d[0] + d[3];
                    const int k = verticalSmoother ? 1 : 0;
                    const int64_t n1 = verticalSmoother ? U : L;
                    const int64_t n2 = verticalSmoother ? D : R;
                    const double e1 = Dcb::ClampTruncate(s.FromRatio(s.Ratio(n1, colour[k]), g));
                    const double e2 = Dcb::ClampTruncate(s.FromRatio(s.Ratio(n2, colour[k]), g));
                    const bool firstLower = s.X(n1, colour[k]) <= s.X(n2, colour[k]);
                    const double lower = firstLower ? e1 : e2;
                    const double upper = firstLower ? e2 : e1;
                    hv[k] = std::max(lower, std::min(upper, hv[k]));
                    desaturated += sumW < 1 ? 1 : 0;
                    break;
                }
                case 1: {
                    const int32_t gi = int32_t(g);
                    const double aH = BasicQuotient(2 * gi + int32_t(s.X(L, hc)) + int32_t(s.X(R, hc)) -
                                                        int32_t(s.G(L)) - int32_t(s.G(R)), 2);
                    const double aV = BasicQuotient(2 * gi + int32_t(s.X(U, vc)) + int32_t(s.X(D, vc)) -
                                                        int32_t(s.G(U)) - int32_t(s.G(D)), 2);
                    const double qH = g * (s.X(L, hc) / (s.G(L) + 1) + s.X(R, hc) / (s.G(R) + 1)) / 2;
                    const double qV = g * (s.X(U, vc) / (s.G(U) + 1) + s.X(D, vc) / (s.G(D) + 1)) / 2;
                    hv[1] = std::fabs(g - qH) > std::fabs(g - qV) ? std::min(qV, 65535.0) : aV;
                    hv[0] = std::fabs(g - aH) > std::fabs(g - aV) ? std::min(qH, 65535.0) : aH;
                    break;
                }
                case 2: {
                    const double dh = s.G(L) + s.G(R);
                    const double dv = s.G(U) + s.G(D);
                    hv[0] = g * (s.X(L, hc) + s.X(R, hc)) / (dh == 0 ? 1 : dh);
                    hv[1] = g * (s.X(U, vc) + s.X(D, vc)) / (dv == 0 ? 1 : dv);
                    break;
                }
                case 3: {
                    // Across the decided direction from the two lines beside the site, along
                    // it from the two neighbours weighed by their green distance.
                    const bool vertical = s.Code(0) == 1;
                    const int64_t a = vertical ? D : R;
                    const int64_t b = vertical ? R : D;
                    const int across = vertical ? hc : vc;
                    const int along = vertical ? vc : hc;
                    const double d3 = D3(s, a);
                    double f = 0, sum = 0;
                    for (const int side : {-1, 1}) {
                        const double similarity = LineSimilarity(s, a, b, side, d3);
                        f += similarity;
                        sum += similarity * (s.X(side * b, across) + 1) / (s.G(side * b) + 1);
                    }
                    double qs = 0, sumQ = 0;
                    for (const int64_t o : {-a, a}) {
                        const double weight = std::max(0.0, 1.0 - std::fabs(g - s.G(o)) / (g + 1));
                        qs += weight;
                        sumQ += weight * s.Ratio(o, along);
                    }
                    hv[vertical ? 0 : 1] = g * (sum / std::max(1.0, f) + std::max(0.0, 1 - f));
                    hv[vertical ? 1 : 0] = s.FromRatio(sumQ / std::max(1.0, qs) + std::max(0.0, 1 - qs), g);
                    choices += (f < 1 ? 1 : 0) + (qs < 1 ? 1 : 0);
                    break;
                }
                case 4: {
                    const bool vertical = s.Code(0) == 1;
                    const int64_t a = vertical ? D : R;
                    const int64_t b = vertical ? R : D;
                    const int across = vertical ? hc : vc;
                    const int along = vertical ? vc : hc;
                    const double first = SideWeight(s, a, b);
                    const double acrossValue =
                        s.FromRatio(first * s.Ratio(-b, across) + (1 - first) * s.Ratio(b, across), g);
                    // Along: the neighbours that share the site's direction count.
                    const double w1 = vertical ? s.Code(-a) : 1.0 - s.Code(-a);
                    const double w2 = vertical ? s.Code(a) : 1.0 - s.Code(a);
                    const double r1 = s.Ratio(-a, along), r2 = s.Ratio(a, along);
                    const double alongValue =
                        s.FromRatio(w1 + w2 <= 0.5 ? (r1 + r2) / 2 : (w1 * r1 + w2 * r2) / (w1 + w2), g);
                    hv[vertical ? 0 : 1] = acrossValue;
                    hv[vertical ? 1 : 0] = alongValue;
                    break;
                }
                case 5:
                case 6: {
                    const bool vertical = s.Code(0) == 1;
                    const double d3 = D3(s, vertical ? D : R);
                    double d[4];
                    double sumW = 0, sumWR = 0, sumWE = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int64_t o = four[i];
                        d[i] = std::fabs(g - s.G(o)) * s.compare / d3;
                        const double weight = s.W8(d[i], fMatchDesat);
                        sumW += weight;
                        sumWR += weight * s.Ratio(o, hc);
                        sumWE += weight * (s.X(o, hc) - s.G(o));
                    }
                    const bool verticalSmoother = d[1] + d[2] > d[0] + d[3];
                    double sumT = 0, sumTR = 0, sumTE = 0;
                    for (const int64_t o : {verticalSmoother ? U : L, verticalSmoother ? D : R}) {
                        const double weight =
                            fMatchDesat2 * Pow8(std::max(0.0, 1.0 - std::fabs(g - s.G(o)) / (g + 1)));
                        sumT += weight;
                        sumTR += weight * s.Ratio(o, vc);
                        sumTE += weight * (s.X(o, vc) - s.G(o));
                    }
                    if (variant == 5) {
                        hv[0] = s.FromRatio(RatioBlend(sumWR, sumW), g);
                        hv[1] = s.FromRatio(RatioBlend(sumTR, sumT), g);
                    } else {
                        hv[0] = g + sumWE / std::max(sumW, 1.0);
                        hv[1] = g + sumTE / std::max(sumT, 1.0);
                    }
                    desaturated += sumW < 1 ? 1 : 0;
                    choices += sumT < 1 ? 1 : 0;
                    break;
                }
                default: {
                    const int32_t g2 = 2 * int32_t(g);
                    image[s.p * 4 + hc] = BasicQuotient(
                        g2 + int32_t(s.X(L, hc)) + int32_t(s.X(R, hc)) - int32_t(s.G(L)) - int32_t(s.G(R)), 2);
                    image[s.p * 4 + vc] = BasicQuotient(
                        g2 + int32_t(s.X(U, vc)) + int32_t(s.X(D, vc)) - int32_t(s.G(U)) - int32_t(s.G(D)), 2);
                    continue;
                }
                }
                image[s.p * 4 + hc] = Dcb::ToSample(hv[0]);
                image[s.p * 4 + vc] = Dcb::ToSample(hv[1]);
            }
        }
    }
    if (fLogLevel > 1) {
        DebugTrace("DoColor: MultColorAfter=%d MultColConf=%d matchDesatCount=%d %d", int(fMultColorAfter),
                   int(fMultColConf), int(desaturated), int(choices));
    }
}

void CDcbInterpolation::DoGreenBlur(const float* diagonal, const float* bayer)
{
    const int32_t w = fDirWidth;
    const int32_t h = fDirHeight;
    uint16_t* image = fImageDir.get();
    if (image == nullptr || h < 3 || w < 3)
        return;
    double sumRelative = 0;
    int64_t sites = 0;
    // One pass over the sites of rows first, first + 2, .. and columns c0, c0 + 2, ..; only
    // with the diagonal gradients does a site blend toward its diagonal neighbours' mean.
    auto pass = [&](int32_t first, int32_t c0, bool measured) {
        for (int32_t r = first; r <= h - 2; r += 2) {
            for (int32_t c = c0; c <= w - 2; c += 2) {
                const int64_t p = int64_t(r) * w + c;
                double keep = 1;
                if (measured && diagonal != nullptr) {
                    float measure = std::max(std::fabs(diagonal[p * 2]), std::fabs(diagonal[p * 2 + 1]));
                    if (bayer != nullptr)
                        measure = std::max({measure, std::fabs(bayer[p * 2]), std::fabs(bayer[p * 2 + 1])});
                    const double u = double(measure) / fBlurLim;
                    sumRelative += u;
                    keep = std::min(1.0, u);
                }
                if (keep >= 1)
                    continue;  // G x 1 + mean x 0: unchanged
                auto g = [&](int64_t o) { return double(image[(p + o) * 4 + 1]); };
                const double mean = (g(-w - 1) + g(-w + 1) + g(w - 1) + g(w + 1)) / 4;
                image[p * 4 + 1] = Dcb::ToSample(g(0) * keep + mean * (1 - keep));
            }
        }
    };
    pass(1, 2, true);  // green sites of the blue rows
    pass(2, 1, true);  // green sites of the red rows
    pass(2, 2, true);  // red sites
    // Blue sites blend only while the direction gradients still exist, which the main pass has
    // released by the time it blurs: their greens stay.
    pass(1, 1, fImGradC != nullptr);
    for (int32_t r = 1; r <= h - 2; r += 2)
        sites += (w - 4) / 2 + 1;  // the rows of the first pass
    for (int32_t r = 2; r <= h - 2; r += 2)
        sites += (w - 4) / 2 + 1;  // and of the third
    if (fLogLevel > 8)
        DebugTrace("DoGreenBlur meanrelGrad=%g BlurLim=%g", sites == 0 ? 0.0 : sumRelative / double(sites), fBlurLim);
}

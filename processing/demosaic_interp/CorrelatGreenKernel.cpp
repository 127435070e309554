// The green kernel of the correlation demosaic: green at one red or blue site from the short
// lines through it along which green and the site's colour keep the most constant ratio.
//
// The 11 x 11 neighbourhood is read once into a table of doubles; every line below names its
// samples by (row, column) offsets from the site. C is the site's colour, G green, X the
// opposite colour: C at even offsets in both directions, X at odd ones, G elsewhere.

#include "processing/demosaic_interp/DemosaicCorrelat.h"

#include "processing/demosaic_interp/DemosaicCorrelatPrivate.h"

#include <algorithm>
#include <cmath>
#include <utility>

using correlat::kEps;
using correlat::LineCv;
using correlat::MeanSd;
using correlat::SideScore;
using correlat::ToSample;

using correlat::kFamilyA;
using correlat::kFamilyC;
using correlat::sLine;
using correlat::sOfs;
using correlat::kDiagonal;
using correlat::kDiagonalShift;
using correlat::kDiagonalSide;
using correlat::kReference;
using correlat::TwoCheapest;

namespace {

// The neighbourhood of one site.
struct sWindow {
    double v[11 * 11];
    double operator()(int dy, int dx) const { return v[(dy + 5) * 11 + dx + 5]; }
};

sWindow WindowOf(const uint16_t* site, ptrdiff_t bw)
{
    sWindow w;
    for (int dy = -5; dy <= 5; ++dy) {
        const uint16_t* row = site + dy * bw;
        for (int dx = -5; dx <= 5; ++dx)
            w.v[(dy + 5) * 11 + dx + 5] = row[dx];
    }
    return w;
}

// The window from the vector unit's conversions, eleven samples at a time.
sWindow LoadedWindow(const uint16_t* site, ptrdiff_t bw)
{
    sWindow w;
    correlat::LoadWindowLanes(site, bw, w.v);
    return w;
}

using correlat::sMeasure;

// The start of a diagonal of family B, which writes its partner fields only on a match.
constexpr sMeasure kFreshMeasure = {1, -1, 0, 0, 0, 1, 0, {}, {}, 0, 10};

// A family-A or family-C line and its partners; false when one of its groups sums to at most
// `one` (the family is then left out).
[[gnu::always_inline]] inline bool MeasureLine(const sWindow& w, const sLine& line, double one, double offsetFactor,
                                               sMeasure& m)
{
    const int n = line.nOwn + line.nOther;
    double own[3], other[3];
    double sOwn = 0, sOther = 0;
    for (int k = 0; k < line.nOwn; ++k)
        sOwn += own[k] = w(line.own[k].dy, line.own[k].dx);
    for (int k = 0; k < line.nOther; ++k)
        sOther += other[k] = w(line.other[k].dy, line.other[k].dx);
    const bool valid = sOwn > one && sOther > one;
    m.f = valid ? (sOther / line.nOther) / (sOwn / line.nOwn) : 1.0;
    double v[5];
    for (int k = 0; k < line.nOwn; ++k)
        v[k] = own[k] * m.f;
    for (int k = 0; k < line.nOther; ++k)
        v[line.nOwn + k] = other[k];
    m.estimate = v[0];
    m.cv = LineCv(v, n, &m.mean, &m.sd);
    correlat::sSideParts parts[2];
    for (int p = 0; p < 2; ++p) {
        const sOfs sh = line.shift[p];
        // The partner's greens sit where the line has its own colour, unless the shift is
        // diagonal; its other samples are scaled to the mean of its greens.
        double a[3], b[3];
        double sa = 0, sb = 0;
        for (int k = 0; k < line.nOwn; ++k)
            sa += a[k] = w(line.own[k].dy + sh.dy, line.own[k].dx + sh.dx);
        for (int k = 0; k < line.nOther; ++k)
            sb += b[k] = w(line.other[k].dy + sh.dy, line.other[k].dx + sh.dx);
        double pv[5];
        if (!line.diagShift) {
            const double g = sa > one && sb > one ? (sa / line.nOwn) / (sb / line.nOther) : 1.0;
            for (int k = 0; k < line.nOwn; ++k)
                pv[k] = a[k];
            for (int k = 0; k < line.nOther; ++k)
                pv[line.nOwn + k] = b[k] * g;
        } else {
            const double g = sa > one && sb > one ? (sb / line.nOther) / (sa / line.nOwn) : 1.0;
            for (int k = 0; k < line.nOwn; ++k)
                pv[k] = a[k] * g;
            for (int k = 0; k < line.nOther; ++k)
                pv[line.nOwn + k] = b[k];
        }
        double pm = 0;
        m.partnerCvs[p] = LineCv(pv, n, &pm);
        m.partnerMean[p] = pm;
        parts[p] = correlat::SidePartsOfMeans(v, pv, n, offsetFactor, m.mean, pm);
    }
    // The first partner unless the second's score is below it.
    const correlat::sBestSide best = correlat::BestSideScore(parts[0], parts[1], n, false);
    m.mismatch = best.score;
    m.bestPartner = best.which;
    m.partnerCv = m.partnerCvs[best.which];
    return valid;
}

// Family B's diagonal d, of three C and two X samples, and its four partners of greens into l
// (which starts as kFreshMeasure: the partner fields are written only on a match), and the
// green at the site along it; false when one of its groups sums to at most `one`.
bool MeasureDiagonal(const sWindow& w, int d, double one, double offsetFactor, double pullDown, double pullUp,
                     sMeasure& l, double& green)
{
    double v[5];
    double sc = 0, sx = 0;
    for (int k = 0; k < 5; ++k)
        v[k] = w(kDiagonal[d][k].dy, kDiagonal[d][k].dx);
    sc = v[0] + v[1] + v[2];
    sx = v[3] + v[4];
    const bool ok = sc > one && sx > one;
    l.f = ok ? (sx / 2) / (sc / 3) : 1.0;
    for (int k = 0; k < 3; ++k)
        v[k] *= l.f;
    l.estimate = v[0];
    l.cv = LineCv(v, 5, &l.mean, &l.sd);
    l.mismatch = 2;
    double pm[4], mms[4];
    for (int p = 0; p < 4; ++p) {
        double pv[5];
        for (int k = 0; k < 5; ++k)
            pv[k] = w(kDiagonal[d][k].dy + kDiagonalShift[p].dy, kDiagonal[d][k].dx + kDiagonalShift[p].dx);
        l.partnerCvs[p] = LineCv(pv, 5, &pm[p]);
        l.partnerMean[p] = pm[p];
        const double mm = mms[p] = SideScore(v, pv, 5, offsetFactor);
        if (mm < l.mismatch) {
            l.mismatch = mm;
            l.bestPartner = p;
            l.partnerCv = l.partnerCvs[p];
        }
    }
    // The green at the site along this diagonal: the level of its two best-matching
    // partner lines, times the site's place on the diagonal, times the diagonal's
    // level against its parallel neighbours (pulled toward 1).
    int p1 = 0, p2 = 1;
    TwoCheapest(mms, 4, p1, p2);
    double side = 0;
    for (int k = 0; k < 6; ++k) {
        const sOfs o = kDiagonalSide[d][k];
        const double x = w(o.dy, o.dx);
        side += ((o.dy & 1) == 0 ? x * l.f : x);
    }
    side /= 6;
    double corr = side > 0 ? l.mean / side : 1.0;
    corr = corr > 1 ? corr - (corr - 1) * pullDown : corr + (1 - corr) * pullUp;
    green = l.mean > 0 ? (pm[p1] + pm[p2]) * 0.5 * (v[0] / l.mean) * corr : (pm[p1] + pm[p2]) * 0.5;
    return ok;
}

// Weight of the second estimate: its share of the two costs while the second stays below the
// limit, else 0.
double BlendWeight(double c1, double c2, double limit)
{
    if (!(c2 < limit))
        return 0;
    const double sum = c1 + c2;
    return sum < kEps ? 0.5 : c1 / sum;
}

// Colour penalties of a family from its scale factors: every line when the family is
// textured and its factors spread widely, and the lines of the extreme factors whenever the
// factors straddle 1.
void ColourPenalty(const sMeasure* m, int n, double* pen, bool spread, double penaltyFactor, bool familyC)
{
    int iMin = 0, iMax = 0;
    for (int k = 1; k < n; ++k) {
        if (m[k].f < m[iMin].f)
            iMin = k;
        if (m[k].f > m[iMax].f)
            iMax = k;
    }
    const double fmin = m[iMin].f, fmax = m[iMax].f;
    if (spread) {
        for (int k = 0; k < n; ++k) {
            const double f = m[k].f;
            if (!familyC)
                pen[k] += penaltyFactor * (1.0 - std::min(f, 1.0 / f));
            else if (f >= 1)
                pen[k] += penaltyFactor * (1.0 - 1.0 / f);
            else if (f > 0.001)
                pen[k] += penaltyFactor * (1.0 - f);
            else
                pen[k] += penaltyFactor * 0.999;
        }
    }
    if (fmin < 1 && fmax > 1) {
        pen[iMin] += 1 - fmin;
        pen[iMax] += 1 - 1.0 / fmax;
    }
}

// The costs of family A's lines from their measures and the largest cv among them.
void FamilyACosts(const sWindow& w, const sMeasure* a, double cvMaxA, const double* T, double* cost)
{
    double pen[14] = {};
    double fmin = a[0].f, fmax = a[0].f;
    for (int i = 1; i < 14; ++i) {
        fmin = std::min(fmin, a[i].f);
        fmax = std::max(fmax, a[i].f);
    }
    const bool spread = cvMaxA > T[21] && fmin > 0.001 && fmin < T[23] && fmax > T[24] && fmax / fmin > T[25];
    ColourPenalty(a, 14, pen, spread, T[26], false);
    // The site over the colour samples two steps away that the lines' references take,
    // by (dy / 2 + 1) x 3 + dx / 2 + 1: each quotient once.
    const double s = w(0, 0);
    double siteOverRef[9] = {};
    for (int k = 0; k < 9; ++k) {
        if (k == 4)
            continue;
        const double ref = w((k / 3 - 1) * 2, (k % 3 - 1) * 2);
        siteOverRef[k] = ref > 0 ? s / ref : 0;
    }
    for (int i = 0; i < 14; ++i) {
        const sMeasure& l = a[i];
        double cst = l.cv + T[18] * l.mismatch + l.partnerCv + pen[i];
        if (l.cv >= T[2] || (l.cv >= T[4] && l.partnerCvs[0] >= T[4] && l.partnerCvs[1] >= T[4]))
            cst += 10;
        bool refs = true;
        for (const sOfs o : kReference[i]) {
            const double q = siteOverRef[(o.dy / 2 + 1) * 3 + o.dx / 2 + 1];
            refs = refs && q > T[12] && q < T[13];
        }
        bool partners = refs;
        for (int p = 0; p < 2 && partners; ++p) {
            const double d = std::fabs(l.mean - l.partnerMean[p]);
            partners = d / l.mean < T[10] || d * T[9] < l.sd;
        }
        if (cvMaxA < T[3] || partners)
            cst += 10;
        cost[i] = cst;
    }
}

// The costs of family C's lines from their measures.
void FamilyCCosts(const sMeasure* c, const double* T, double* cost)
{
    double cvMaxC = 0;
    for (int i = 0; i < 16; ++i)
        cvMaxC = std::max(cvMaxC, c[i].cv);
    double fmin = c[0].f, fmax = c[0].f;
    for (int i = 1; i < 16; ++i) {
        fmin = std::min(fmin, c[i].f);
        fmax = std::max(fmax, c[i].f);
    }
    const bool spread = cvMaxC > T[22] && fmin < 0.9 && fmin > 0.001 && fmax / fmin > 1.5 && fmax > T[24];
    double pen[16] = {};
    ColourPenalty(c, 16, pen, spread, T[26], true);
    for (int i = 0; i < 16; ++i) {
        double cst = c[i].cv + T[18] * c[i].mismatch + c[i].partnerCv + pen[i];
        if (c[i].cv >= T[5])
            cst *= 10;
        cost[i] = cst;
    }
}

using correlat::sRatioSet;

// The lane of site in the green pass's vector group: a new group starts at site when it lies
// outside the current one. -1 without vector lanes, or where no group may start.
int GreenLane(correlat::sGreenLanes* lanes, const uint16_t* site)
{
    if (lanes == nullptr)
        return -1;
    if (lanes->first != nullptr && site >= lanes->first) {
        const ptrdiff_t d = site - lanes->first;
        if (d < 2 * correlat::sLaneMeasures::kLanes && (d & 1) == 0)
            return int(d / 2);
    }
    if (site > lanes->lastFirst)
        return -1;
    lanes->first = site;
    lanes->haveSets = lanes->haveAB = lanes->haveC = lanes->haveCAbove = lanes->haveRidge = false;
    return 0;
}

sRatioSet RatioSet(const double* v, int n)
{
    const correlat::sMeanSd s = MeanSd(v, n);
    return {s.mean, s.sd, correlat::RatioCv(s)};
}

// The mean smoothness of the four greens of the cross and of the four diagonal neighbours.
double LocalContrast(const sWindow& w)
{
    const double cross[4] = {w(-1, 0), w(0, -1), w(0, 1), w(1, 0)};
    const double diag[4] = {w(-1, -1), w(-1, 1), w(1, -1), w(1, 1)};
    return (LineCv(cross, 4) + LineCv(diag, 4)) * 0.5;
}

// The ratio sets 2k and 2k + 1 of the constant-ratio record k: the greens before and after
// each of its C samples over that sample (the green itself over a C sample of at most 0.5).
void RecordSets(const sWindow& w, int k, sRatioSet* sets)
{
    const auto& kC = correlat::kRatioC;
    const auto& kG = correlat::kRatioG;
    double g[4], cs[3];
    for (int j = 0; j < 4; ++j)
        g[j] = w(kG[k][j].dy, kG[k][j].dx);
    for (int j = 0; j < 3; ++j)
        cs[j] = w(kC[k][j].dy, kC[k][j].dx);
    double r0[3], r1[3];
    for (int j = 0; j < 3; ++j) {
        r0[j] = cs[j] <= 0.5 ? g[j] : g[j] / cs[j];
        r1[j] = cs[j] <= 0.5 ? g[j + 1] : g[j + 1] / cs[j];
    }
    sets[2 * k] = RatioSet(r0, 3);
    sets[2 * k + 1] = RatioSet(r1, 3);
}

}  // namespace

correlat::sRidge correlat::Ridge(const uint16_t* site, ptrdiff_t bw, const double* T, double maxRidge)
{
    const auto at = [site, bw](int dy, int dx) { return double(site[dy * bw + dx]); };
    const double s = site[0];
    const double crossMean = (at(-1, 0) + at(0, -1) + at(0, 1) + at(1, 0)) * 0.25;
    double g8 = 0, c8 = 0, x4 = 0;
    for (const sOfs o : kOuterG)
        g8 += at(o.dy, o.dx);
    for (const sOfs o : kRingC)
        c8 += at(o.dy, o.dx);
    x4 = at(-1, -1) + at(-1, 1) + at(1, -1) + at(1, 1);
    const double g12 = (g8 + crossMean * 4) / 12.0;
    const double kx = x4 > 0 ? g12 / (x4 * 0.25) : 1.0;
    const double kc = c8 > 0 ? g12 / (c8 / 8.0) : 1.0;
    double inner[8], outer8[8], outer16[16];
    for (int k = 0; k < 8; ++k) {
        inner[k] = at(kInner[k].dy, kInner[k].dx) * ((k & 1) != 0 ? kx : 1.0);
        outer8[k] = at(kRingC[k].dy, kRingC[k].dx) * kc;
        outer16[2 * k] = outer8[k];
        outer16[2 * k + 1] = at(kOuterG[k].dy, kOuterG[k].dx);
    }
    // Trimmed statistics: zeros ignored, the largest and smallest value left out.
    auto trimmed = [](const double* v, int n, double& mean, double& sd) {
        double sum = 0, sq = 0, lo = 1e300, hi = -1e300;
        int cnt = 0;
        for (int k = 0; k < n; ++k)
            if (v[k] != 0) {
                sum += v[k];
                sq += v[k] * v[k];
                lo = std::min(lo, v[k]);
                hi = std::max(hi, v[k]);
                ++cnt;
            }
        if (cnt > 2) {
            sum -= lo + hi;
            sq -= lo * lo + hi * hi;
            cnt -= 2;
        }
        mean = cnt > 0 ? sum / cnt : 0;
        const double var = cnt > 0 ? sq / cnt - mean * mean : 0;
        sd = var > 0 ? std::sqrt(var) : 0;
    };
    double mi = 0, si = 0, mo = 0, so = 0;
    trimmed(inner, 8, mi, si);
    trimmed(outer16, 16, mo, so);
    double innerMin = inner[0], extrap = 2 * inner[0] - outer8[0];
    for (int k = 1; k < 8; ++k) {
        innerMin = std::min(innerMin, inner[k]);
        extrap = std::min(extrap, 2 * inner[k] - outer8[k]);
    }
    // With the inner ring at mean radius (1 + sqrt 2) / 2 and the outer one at twice that, a
    // profile a + b r^2 through both ring means has a = mi - (mo - mi) / 3.
    const double centre = mi - (mo - mi) / 3.0;
    double floorValue = std::min({innerMin, centre, 0.5 * (extrap + mi - si - so)});
    if (floorValue <= T[42])
        floorValue = T[43];
    // The ridge matters only above the floor, and the ratio estimate only below the ridge.
    if (!(s > floorValue))
        return {false, s};
    // Ridge: the same centre value, counted as far as the rings agree in shape and limited to
    // maxRidge deviations of the inner ring.
    const correlat::sMeanSd is = MeanSd(inner, 8), os = MeanSd(outer8, 8);
    const double vi = is.sd * is.sd, vo = os.sd * os.sd;
    double rho = 0;
    if (vi < 1e-5 && vo < 1e-5)
        rho = 1;
    else if (vi < 1e-5)
        rho = 0;
    else if (vo >= 1e-5) {
        double cov = 0;
        for (int k = 0; k < 8; ++k)
            cov += (inner[k] - is.mean) * (outer8[k] - os.mean);
        rho = std::clamp(cov / 8.0 / (is.sd * os.sd), -1.0, 1.0);
    }
    const double limit = maxRidge * std::max(si, 1.0);
    const double ridge = mi + std::clamp((mi - mo) / 3.0 * std::max(rho, 0.0), -limit, limit);
    if (!(ridge > s))
        return {false, s};
    const double Cm = c8 / 8.0, Gm = g8 / 8.0;
    if (!(Cm > T[43] && Gm > 0))
        return {true, s};
    const double q1 = Gm / Cm, q2 = crossMean / s;
    const double a1 = s / Cm, a2 = crossMean / Gm;
    double q;
    if ((a1 > 1 && a2 > 1) || (a1 < 1 && a2 < 1))
        q = std::fabs(q1 - 1) < std::fabs(q2 - 1) ? q1 : q2;
    else
        q = (q1 + q2) * 0.5;
    return {true, s * q};
}

uint16_t CDemosaicCorrelat::InterpolateGreen(const uint16_t* site, uint16_t* opposite, uint8_t* code1, uint8_t* code2,
                                             double r, double m) const
{
    const double* T = fTuning;
    const ptrdiff_t bw = fBayerWidth;
    const double s = site[0];

    // 1. Saturated surroundings.
    const int32_t clip = fClipLevelA[1];
    if (site[-bw] >= clip && site[-1] >= clip && site[1] >= clip && site[bw] >= clip) {
        *code1 = *code2 = kCodeFlat;
        return uint16_t(std::clamp(fClipLevelB[1], 0, 65535));
    }

    // 2. Moire estimate.
    const double Em = (m > 0.1 && r > 1e-5) ? s * r : -1.0;
    if (m > 0.9) {
        *code1 = *code2 = kCodeMoire;
        return ToSample(Em);
    }
    if (Em >= 0) {
        *code1 = 0;
        if (opposite != nullptr)
            *opposite = 0;
    }
    // 3. Every later exit hands its estimate over to the moire estimate.
    auto handOver = [&](double E) {
        if (m > 0.1)
            return ToSample(Em >= 0 ? Em : E);
        return ToSample(E >= 0 ? E : Em);
    };

    // The window of the plain measures, read only where the lanes do not measure the site; the
    // shortcut's final test and the fallback read their few samples from the Bayer buffer.
    sWindow w;
    const auto at = [site, bw](int dy, int dx) { return double(site[dy * bw + dx]); };

    bool validA = false, validB = false, validC = false;
    sMeasure a[14], c[16];
    // Family B's diagonals: kFreshMeasure where the plain code measures them; the lanes' Get
    // writes every field but the cost, which starts at kFreshMeasure's. Neither clears the
    // whole records at every site.
    sMeasure b[2];
    bool flat = false;
    double costA = 10, costB = 10, costC = 10;
    double estA = -1, estB = -1, estC = -1, estX = -1;
    int A1 = 0, A2 = 1, B1 = 0, B2 = 1, C1 = 0, C2 = 1;

    // The fallback: the mean of the cross greens, or the site times a local ratio where the
    // rings around the site say the site is neither a peak nor a valley.
    correlat::sGreenLanes* const lanes = fGreenLanes;
    int lane = -1;
    auto fallback = [&]() {
        const double crossMean = (at(-1, 0) + at(0, -1) + at(0, 1) + at(1, 0)) * 0.25;
        const double E32 = crossMean;
        bool take33 = false;
        double E33 = s;
        if (s != 0 && validA && validB && validC) {
            correlat::sRidge ridge;
            if (lane >= 0) {
                if (!lanes->haveRidge) {
                    correlat::RidgeLanes(lanes->first, bw, T, fMaxRidgeContrib, lanes->ridge);
                    lanes->haveRidge = true;
                }
                ridge = {lanes->ridge.take[lane], lanes->ridge.estimate[lane]};
            } else {
                ridge = correlat::Ridge(site, bw, T, fMaxRidgeContrib);
            }
            take33 = ridge.take;
            if (take33)
                E33 = r > 0 ? s * r : ridge.estimate;
        }
        if (take33) {
            *code1 = *code2 = kCodeRatio;
            return handOver(E33);
        }
        *code1 = *code2 = kCodeFlat;
        return handOver(E32);
    };

    // 4. No site sample: nothing to scale.
    if (s == 0)
        return fallback();

    // In the green pass's vector group (lane >= 0), the lanes take the ratio sets and the
    // families' measures of eight sites at once: the same values as the plain code below.
    lane = GreenLane(lanes, site);
    if (lane < 0)
        w = fGreenLanes != nullptr ? LoadedWindow(site, bw) : WindowOf(site, bw);

    // 5. Constant-ratio shortcut.
    {
        const auto& kC = correlat::kRatioC;
        const auto& kG = correlat::kRatioG;
        // Side triples beside the C samples: columns -1 and +1 of a vertical record, rows -1
        // and +1 of a horizontal one.
        static constexpr bool kVertical[6] = {true, false, true, false, false, true};
        sRatioSet sets[12];
        int bestSet = 0;
        // The horizontal records through the site (1) and left of it (3) are those right of
        // (4) and through the site two columns left: taken from there when it was measured.
        correlat::sGreenRowCache* cache = fGreenRowCache;
        const bool reuse = cache != nullptr && cache->site != nullptr && cache->site + 2 == site;
        if (lane >= 0 && !lanes->haveSets) {
            correlat::RatioSetLanes(lanes->first, bw, lanes->sets);
            lanes->haveSets = true;
        }
        for (int k = 0; k < 6 && lane < 0; ++k) {
            if (reuse && (k == 1 || k == 3)) {
                const sRatioSet* from = k == 1 ? cache->right : cache->centre;
                sets[2 * k] = from[0];
                sets[2 * k + 1] = from[1];
                continue;
            }
            RecordSets(w, k, sets);
        }
        // The lanes take every set themselves: nothing to hand on.
        if (cache != nullptr && lane >= 0) {
            cache->site = nullptr;
        } else if (cache != nullptr) {
            cache->site = site;
            cache->centre[0] = sets[2];
            cache->centre[1] = sets[3];
            cache->right[0] = sets[8];
            cache->right[1] = sets[9];
        }
        // The lanes find the best set themselves.
        if (lane >= 0) {
            bestSet = lanes->sets.best[lane];
            sets[bestSet] = {lanes->sets.mean[bestSet][lane], lanes->sets.sd[bestSet][lane],
                             lanes->sets.cv[bestSet][lane]};
        } else {
            for (int k = 1; k < 12; ++k)
                if (sets[k].cv < sets[bestSet].cv)
                    bestSet = k;
        }
        const sRatioSet& sb = sets[bestSet];
        if (!(sb.cv > T[38])) {
            const int rec = bestSet / 2, from = bestSet & 1;
            double t[3], ru[3], rv[3], u[3], v[3];
            for (int j = 0; j < 3; ++j) {
                t[j] = at(kG[rec][j + from].dy, kG[rec][j + from].dx);
                const sOfs cj = kC[rec][j];
                if (kVertical[rec]) {
                    u[j] = at(cj.dy, cj.dx - 1);
                    v[j] = at(cj.dy, cj.dx + 1);
                } else {
                    u[j] = at(cj.dy - 1, cj.dx);
                    v[j] = at(cj.dy + 1, cj.dx);
                }
                ru[j] = u[j] <= 0.1 ? t[j] : t[j] / u[j];
                rv[j] = v[j] <= 0.1 ? t[j] : t[j] / v[j];
            }
            const sRatioSet su = RatioSet(ru, 3), sv = RatioSet(rv, 3);
            bool ok = su.cv >= sb.cv && sv.cv >= sb.cv;
            bool done = false;
            int lineClass = rec;
            if (ok) {
                const double b0 = sb.mean - sb.sd, b1 = sb.mean + sb.sd;
                auto inside = [](double x, double lo, double hi) { return x > lo && x < hi; };
                const double u0 = su.mean - su.sd, u1 = su.mean + su.sd;
                if (inside(b0, u0, u1) || inside(b1, u0, u1)) {
                    ok = false;
                } else if (b0 < u0 && b1 > u1) {
                    done = true;
                    lineClass = 0;
                }
                if (ok && !done) {
                    const double v0 = sv.mean - sv.sd, v1 = sv.mean + sv.sd;
                    if (inside(b0, v0, v1) || inside(b1, v0, v1) || (b0 < v0 && b1 > v1))
                        ok = false;
                }
                if (ok && !done) {
                    double du = 0, dv = 0, st = 0;
                    for (int j = 0; j < 3; ++j) {
                        du += std::fabs(t[j] - u[j]);
                        dv += std::fabs(t[j] - v[j]);
                        st += t[j];
                    }
                    du /= st;
                    dv /= st;
                    if (du < T[40] && dv < T[40])
                        ok = false;
                }
            }
            if (ok) {
                *code1 = *code2 = uint8_t(lineClass);
                return handOver(s * sb.mean);
            }
        }
    }

    const double one = fOne;
    // 6, 7. Family A.
    validA = true;
    double cvMaxA = 0;
    // One call per line with its table entry known when compiled, so that every offset folds.
    // Lines 1 and 11 (horizontal, through the site) are, sample for sample, lines 4 and 12 of
    // the site two columns left with its first two own-colour samples swapped, which changes
    // no sum: their measures are taken from there when it was measured, all but the estimate.
    correlat::sGreenRowCache* cache = fGreenRowCache;
    const bool reuseLines = cache != nullptr && cache->lineSite != nullptr && cache->lineSite + 2 == site;
    bool lineValid[14] = {};
    auto measure = [&]<size_t I>(std::integral_constant<size_t, I>) {
        if constexpr (I == 1 || I == 11) {
            if (reuseLines) {
                const int from = I == 1 ? 0 : 1;
                a[I] = cache->lines[from];
                a[I].estimate = s * a[I].f;
                lineValid[I] = cache->linesValid[from];
                validA = lineValid[I] && validA;
                return;
            }
        }
        const bool valid = MeasureLine(w, kFamilyA[I], one, T[27], a[I]);
        lineValid[I] = valid;
        validA = valid && validA;
    };
    if (lane >= 0) {
        if (!lanes->haveAB) {
            // Lines 1 and 11 come from the group 16 columns left when a holds its lines.
            constexpr ptrdiff_t kGroupStep = 2 * correlat::sLaneMeasures::kLanes;
            const bool afterLeft = lanes->firstOfA != nullptr && lanes->firstOfA + kGroupStep == lanes->first;
            // Lines 0 and 10 come from the group two rows up when its record holds them.
            correlat::sLaneLinesBelow* below = nullptr;
            if (!lanes->linesBelow.empty()) {
                const ptrdiff_t at = lanes->first - lanes->bayer;
                below = &lanes->linesBelow[size_t((at / bw) & 1) * lanes->rowRecords + size_t(at % bw) / 16];
            }
            correlat::MeasureFamilyABLanes(lanes->first, bw, one, T[27], T[16], T[17], T, afterLeft, lanes->a,
                                           lanes->b, below);
            lanes->firstOfA = lanes->first;
            lanes->haveAB = true;
        }
        // Only the two cheapest lines are read whole, once the costs have chosen them.
        validA = lanes->a.allValid[lane];
    } else {
        [&]<size_t... I>(std::index_sequence<I...>) {
            (measure(std::integral_constant<size_t, I>()), ...);
        }(std::make_index_sequence<14>());
    }
    if (cache != nullptr && lane >= 0) {
        cache->lineSite = nullptr;
    } else if (cache != nullptr) {
        cache->lineSite = site;
        cache->lines[0] = a[4];
        cache->lines[1] = a[12];
        cache->linesValid[0] = lineValid[4];
        cache->linesValid[1] = lineValid[12];
    }
    if (lane >= 0)
        cvMaxA = lanes->a.cvMax[lane];
    for (int i = 0; i < 14 && lane < 0; ++i)
        cvMaxA = std::max(cvMaxA, a[i].cv);
    // Family C's scale factors decide the fallback too, so they are known before any exit.
    validC = true;
    if (lane >= 0)
        validC = lanes->a.validC[lane];
    for (int i = 0; i < 16 && lane < 0; ++i) {
        const sLine& l = kFamilyC[i];
        double so = 0, sx = 0;
        for (int k = 0; k < l.nOwn; ++k)
            so += w(l.own[k].dy, l.own[k].dx);
        for (int k = 0; k < l.nOther; ++k)
            sx += w(l.other[k].dy, l.other[k].dx);
        validC = validC && so > one && sx > one;
    }
    {
        // The lanes choose the two cheapest lines too; the costs that decide below are read
        // from them.
        double cost[14];
        if (lane >= 0) {
            A1 = lanes->a.cheapest[lane];
            A2 = lanes->a.nextCheapest[lane];
            for (const int i : {A1, A2, fDirTable[0], fDirTable[1], fDirTable[2], fDirTable[3], fDirTable[4],
                                fDirTable[5]})
                cost[i] = lanes->a.cost[i][lane];
            lanes->a.Get(A1, lane, 2, a[A1]);
            lanes->a.Get(A2, lane, 2, a[A2]);
        } else {
            FamilyACosts(w, a, cvMaxA, T, cost);
            TwoCheapest(cost, 14, A1, A2);
        }
        a[A1].cost = cost[A1];
        a[A2].cost = cost[A2];
        costA = cost[A1];
        double wa = BlendWeight(cost[A1], cost[A2], T[6]);
        if ((A1 == 0 && A2 == 1) || (A1 == 1 && A2 == 0)) {
            bool agree = true;
            for (int k = 0; k < 3; ++k) {
                const double d = cost[fDirTable[k + 3]] - cost[fDirTable[k]];
                agree = agree && (A1 == 0 ? d >= 0.05 : d <= -0.05);
            }
            if (agree && wa >= 1e-5)
                wa = 0;
        }
        estA = (1 - wa) * a[A1].estimate + wa * a[A2].estimate;
    }

    // 8. Family B: the diagonals, estimates of X at the site.
    double cvB[2] = {0, 0};
    double greenB[2] = {-1, -1};
    double wb = 0;
    {
        bool groupsValid = true;
        for (int d = 0; d < 2 && lane >= 0; ++d) {
            b[d].cost = kFreshMeasure.cost;
            lanes->b.Get(d, lane, 4, b[d]);
            cvB[d] = b[d].cv;
            greenB[d] = lanes->b.green[d][lane];
            groupsValid = groupsValid && lanes->b.valid[d][lane];
        }
        for (int d = 0; d < 2 && lane < 0; ++d) {
            b[d] = kFreshMeasure;
            groupsValid = MeasureDiagonal(w, d, one, T[27], T[16], T[17], b[d], greenB[d]) && groupsValid;
            cvB[d] = b[d].cv;
        }
        validB = groupsValid;
        flat = validA && cvMaxA < T[3] && (!(validA && validB) || std::max(cvB[0], cvB[1]) < T[3]);
        if (validA && validB) {
            double cost[2];
            for (int d = 0; d < 2; ++d) {
                sMeasure& l = b[d];
                double cst = l.cv + T[20] * l.mismatch + l.partnerCv;
                if (l.cv >= T[2])
                    cst += 10;
                bool beside = true;
                for (int p = 0; p < 4; ++p)
                    beside = beside && std::fabs(l.mean - l.partnerMean[p]) * T[9] < l.sd;
                if (flat || beside)
                    cst += 10;
                l.cost = cost[d] = cst;
            }
            TwoCheapest(cost, 2, B1, B2);
            costB = cost[B1];
            wb = BlendWeight(cost[B1], cost[B2], T[14]);
            estX = (1 - wb) * b[B1].estimate + wb * b[B2].estimate;
            estB = (1 - wb) * greenB[B1] + wb * greenB[B2];
        }
    }

    // 9. Order of decisions.
    if (validA && validB) {
        const bool competitive = costB < T[14] && costB < a[A2].cost && T[1] * b[B1].cv < a[A1].cv;
        if (competitive) {
            if (costB < T[7]) {
                const double cost4[4] = {b[0].cost, b[1].cost, a[A1].cost, a[A2].cost};
                const double est4[4] = {greenB[0], greenB[1], a[A1].estimate, a[A2].estimate};
                int k1 = 0, k2 = 1;
                TwoCheapest(cost4, 4, k1, k2);
                const double w4 = BlendWeight(cost4[k1], cost4[k2], T[6]);
                *code1 = uint8_t(B1 + 14);
                *code2 = uint8_t(B2 + 14);
                if (opposite != nullptr)
                    *opposite = ToSample(estX);
                return handOver((1 - w4) * est4[k1] + w4 * est4[k2]);
            }
        } else if (costA < T[6]) {
            *code1 = uint8_t(A1);
            *code2 = uint8_t(A2);
            return handOver(estA);
        }
    }

    // Family C.
    const double localContrast = lane >= 0 ? lanes->sets.contrast[lane] : LocalContrast(w);
    if (!validC || flat || !(localContrast > T[44]))
        return fallback();
    // A site whose family-C costs all lie above T[15] (FamilyCAboveLanes, which needs T[18]
    // and T[26] not negative), with family A's cost above T[6] and family B's above T[14],
    // ends in the fallback whatever family C measures: its early choice below needs a cost
    // under T[15], and the final choice returns a family only at a cost within T[6], T[14] or
    // T[15]. Its group's family C is measured only when another of its sites needs it.
    constexpr double kLowestLimit = 0x1p-500;
    if (lane >= 0 && !lanes->haveC && costA > T[6] && costB > T[14] && T[18] >= 0 && T[26] >= 0 &&
        (T[15] == 0 || T[15] >= kLowestLimit)) {
        if (!lanes->haveCAbove) {
            lanes->cAbove = correlat::FamilyCAboveLanes(lanes->first, bw, one, T[15]);
            lanes->haveCAbove = true;
        }
        if (((lanes->cAbove >> lane) & 1) != 0)
            return fallback();
    }
    {
        double cost[16];
        if (lane >= 0) {
            if (!lanes->haveC) {
                correlat::MeasureFamilyCLanes(lanes->first, bw, one, T[27], T, lanes->c);
                lanes->haveC = true;
            }
            C1 = lanes->c.cheapest[lane];
            C2 = lanes->c.nextCheapest[lane];
            cost[C1] = lanes->c.cost[C1][lane];
            cost[C2] = lanes->c.cost[C2][lane];
        } else {
            [&]<size_t... I>(std::index_sequence<I...>) {
                (MeasureLine(w, kFamilyC[I], one, T[27], c[I]), ...);
            }(std::make_index_sequence<16>());
            FamilyCCosts(c, T, cost);
            TwoCheapest(cost, 16, C1, C2);
        }
        if (lane >= 0) {
            lanes->c.Get(C1, lane, 2, c[C1]);
            lanes->c.Get(C2, lane, 2, c[C2]);
        }
        costC = cost[C1];
        const double wc = cost[C2] < 0 ? cost[C1] / (cost[C1] + cost[C2]) : 0.0;
        estC = (1 - wc) * c[C1].estimate + wc * c[C2].estimate;
    }
    if (costC < T[15] && costC < T[8] * costA && costC < T[8] * costB) {
        *code1 = uint8_t(C1 + 16);
        *code2 = uint8_t(C2 + 16);
        return handOver(estC);
    }

    // 10. Final choice.
    enum { kA = 0, kB = 1, kC = 2, kNone = 3 };
    // The first smoothest line of family A: the lanes find it among the lines that the costs
    // did not choose.
    int iLow = 0;
    if (lane >= 0) {
        iLow = lanes->a.smoothest[lane];
    } else {
        for (int i = 1; i < 14; ++i)
            if (a[i].cv < a[iLow].cv)
                iLow = i;
    }
    const double cvLow = lane >= 0 ? lanes->a.cv[iLow][lane] : a[iLow].cv;
    const double costs[4] = {costA, costB, costC, 10};
    int lo = 0, hi = 0;
    for (int k = 1; k < 4; ++k) {
        if (costs[k] < costs[lo])
            lo = k;
        if (costs[k] > costs[hi])
            hi = k;
    }
    const double ests[3] = {estA, estB, estC};
    int cand = cvLow <= T[1] * std::min(cvB[0], cvB[1]) ? lo : kB;
    if (cand == kC && !(estC >= 0 && costC < T[8] * costA && costC < T[8] * costB))
        cand = costA < costB ? kA : kB;
    if (cand != kNone && ests[cand] < 0) {
        int repl = kNone;
        if (cand == kC)
            repl = hi == kB ? kA : hi == kA ? kB : kNone;
        else if (cand == kB)
            repl = hi == kC ? kA : hi == kA ? kC : kNone;
        else
            repl = hi == kC ? kB : hi == kB ? kC : kNone;
        cand = repl;
    }
    if (cand == kA && estA >= 0 && costA <= T[6]) {
        *code1 = uint8_t(A1);
        *code2 = uint8_t(A2);
        return handOver(estA);
    }
    if (cand == kB && estB >= 0 && costB <= T[14]) {
        *code1 = uint8_t(B1 + 14);
        *code2 = uint8_t(B2 + 14);
        if (opposite != nullptr)
            *opposite = ToSample(estX);
        return handOver(estB);
    }
    if (cand == kC && estC >= 0 && costC <= T[15]) {
        *code1 = uint8_t(C1 + 16);
        *code2 = uint8_t(C2 + 16);
        return handOver(estC);
    }
    // 11. Fallback.
    return fallback();
}

void correlat::RatioSets(const uint16_t* site, ptrdiff_t bw, sRatioSet* out, double& contrast)
{
    const sWindow w = WindowOf(site, bw);
    for (int k = 0; k < 6; ++k)
        RecordSets(w, k, out);
    contrast = LocalContrast(w);
}

void correlat::MeasureDiagonals(const uint16_t* site, ptrdiff_t bw, double one, double offsetFactor, double pullDown,
                                double pullUp, sMeasure* out, double* green, bool* valid)
{
    const sWindow w = WindowOf(site, bw);
    for (int d = 0; d < 2; ++d) {
        out[d] = kFreshMeasure;
        valid[d] = MeasureDiagonal(w, d, one, offsetFactor, pullDown, pullUp, out[d], green[d]);
    }
}

void correlat::MeasureFamilyLines(const uint16_t* site, ptrdiff_t bw, bool familyC, double one, double offsetFactor,
                                  sMeasure* out, bool* valid)
{
    const sWindow w = WindowOf(site, bw);
    for (int i = 0; i < (familyC ? 16 : 14); ++i)
        valid[i] = MeasureLine(w, familyC ? kFamilyC[i] : kFamilyA[i], one, offsetFactor, out[i]);
}

void correlat::FamilyCosts(const uint16_t* site, ptrdiff_t bw, bool familyC, const sMeasure* m, const double* tuning,
                           double* cost)
{
    if (familyC) {
        FamilyCCosts(m, tuning, cost);
        return;
    }
    double cvMax = 0;
    for (int i = 0; i < 14; ++i)
        cvMax = std::max(cvMax, m[i].cv);
    FamilyACosts(WindowOf(site, bw), m, cvMax, tuning, cost);
}

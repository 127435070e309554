// Direction deciders that compare how well the colours of each candidate agree over a window
// around the site (their covariance or correlation) against how much their differences
// spread. Per direction each decider forms three entries, one per colour pair: the mean m
// and spread s of the pair's difference and the pair's co-statistic K. The direction with the
// better agreement for its spread wins; ties and scores that are not numbers go to vertical.
// The window sums come from rows of per-pixel quantities kept strip by strip (see
// Dcb::CDeciderRows); without those buffers the samples are gathered site by site. Where the
// processor has AVX-512, rows of the three colours are kept instead (as doubles, each row
// checked for whole numbers as it is filled) and eight sites at a time are decided by
// Dcb::DecideCovarianceRow512, which gives the same bits.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

enum class eVariant {
    kCovariance,   // diamond of 13; pairs by absolute colour; gradient term
    kCorrelation,  // 3 x 5 along the direction; pairs relative to the site colour
    k5r12g4b,      // 5 x 5 without corners; mixed pairs; gradient term, no majority step
};

// Window offsets (row, column). Both directions of the diamond and of the 21-sample square
// read the same positions; only the candidate differs.
using Dcb::kDiamond;
constexpr int kSquare21[21][2] = {{-2, -1}, {-2, 0}, {-2, 1}, {-1, -2}, {-1, -1}, {-1, 0}, {-1, 1},
                                  {-1, 2},  {0, -2}, {0, -1}, {0, 0},   {0, 1},   {0, 2},  {1, -2},
                                  {1, -1},  {1, 0},  {1, 1},  {1, 2},   {2, -1},  {2, 0},  {2, 1}};
constexpr int kMaxSamples = 21;

struct sSamples {
    int n = 0;
    double x[3][kMaxSamples];  // by colour number: red, green, blue
};

// The sample rule: the mosaic value where the position's Bayer colour is the colour, else
// the direction's candidate.
void Gather(const CDcbInterpolation& dcb, const float* cand, int32_t r, int32_t c, const int (*offsets)[2], int n,
            sSamples& out)
{
    const int32_t w = dcb.fDirWidth;
    const uint16_t* image = dcb.fImageDir.get();
    out.n = n;
    for (int i = 0; i < n; ++i) {
        const int32_t rr = r + offsets[i][0];
        const int32_t cc = c + offsets[i][1];
        const int64_t p = int64_t(rr) * w + cc;
        const int cfa = CDcbInterpolation::ColorAt(rr, cc);
        for (int q = 0; q < 3; ++q)
            out.x[q][i] = q == cfa ? double(image[p * 4 + q]) : double(cand[p * 3 + q]);
    }
}

// 3 x 5 for the horizontal direction (rows -1..1, row by row), 5 x 3 for the vertical one.
void GatherLines(const CDcbInterpolation& dcb, const float* cand, int32_t r, int32_t c, bool horizontal,
                 sSamples& out)
{
    int offsets[15][2];
    for (int l = -1, i = 0; l <= 1; ++l) {
        for (int j = -2; j <= 2; ++j, ++i) {
            offsets[i][0] = horizontal ? l : j;
            offsets[i][1] = horizontal ? j : l;
        }
    }
    Gather(dcb, cand, r, c, offsets, 15, out);
}

using Dcb::ProductOf;
using namespace Dcb::Quantities;

struct sSums {
    int n;
    double s[kQuantities];
};

// The window sums of gathered samples, position by position.
void SumSamples(const sSamples& x, sSums& out)
{
    out.n = x.n;
    for (double& v : out.s)
        v = 0;
    for (int i = 0; i < x.n; ++i) {
        const double r = x.x[0][i], g = x.x[1][i], b = x.x[2][i];
        out.s[kSumR] += r;
        out.s[kSumG] += g;
        out.s[kSumB] += b;
        out.s[kSumRR] += r * r;
        out.s[kSumGG] += g * g;
        out.s[kSumBB] += b * b;
        out.s[kSumGR] += g * r;
        out.s[kSumRB] += r * b;
        out.s[kSumGB] += g * b;
    }
}

struct sEntries {
    double m[3];
    double s[3];
    double k[3];
};

using sPairs = Dcb::sColourPairs;

Dcb::sCovarianceRow::eWindow WindowOf(eVariant variant)
{
    return variant == eVariant::kCovariance  ? Dcb::sCovarianceRow::kDiamond
           : variant == eVariant::k5r12g4b ? Dcb::sCovarianceRow::kSquare21
                                            : Dcb::sCovarianceRow::kLines;
}

// The colour pairs of the three entries: difference first minus second, co-statistic.
sPairs PairsOf(eVariant variant, int k) { return Dcb::ColourPairs(WindowOf(variant), k); }

// A difference's sums follow from the colours' sums: sum (a - b) = sum a - sum b and
// sum (a - b)^2 = sum a^2 - 2 sum ab + sum b^2. The samples are integers below 2^16 and a
// window holds at most 21, so every sum is exact and equals the one taken sample by sample.
// Means are sums times 1 / N. A variance below 0 from rounding is 0; one that is not a number
// stays one.
sEntries Entries(eVariant variant, const sPairs& pairs, const sSums& x)
{
    const double inv = 1.0 / x.n;
    auto variance = [](double squares, double mean) {
        const double v = squares - mean * mean;
        return v < 0 ? 0 : v;
    };
    double mean[3];
    double var[3];
    for (int q = 0; q < 3; ++q) {
        mean[q] = x.s[q] * inv;
        var[q] = variance(x.s[ProductOf(q, q)] * inv, mean[q]);
    }
    sEntries e{};
    for (int j = 0; j < 3; ++j) {
        const int a = pairs.diff[j][0];
        const int b = pairs.diff[j][1];
        const double m = (x.s[a] - x.s[b]) * inv;
        const double squares = x.s[ProductOf(a, a)] - 2 * x.s[ProductOf(a, b)] + x.s[ProductOf(b, b)];
        e.m[j] = m;
        e.s[j] = std::sqrt(variance(squares * inv, m));

        const int qa = pairs.co[j][0];
        const int qb = pairs.co[j][1];
        const double cov = Dcb::FlatRuleCovariance(var[qa], var[qb], x.s[ProductOf(qa, qb)] * inv - mean[qa] * mean[qb]);
        // No guard: a flat pair correlates infinitely, one exactly constant colour gives 0 / 0.
        e.k[j] = variant == eVariant::kCorrelation ? cov / std::sqrt(var[qa] * var[qb]) : cov;
    }
    return e;
}

// The statistic images of one decider call: per direction the spread (or mean-spread
// product) image, the mean image, the co-statistic image; null ones are not written.
struct sPlanes {
    float* a[2];
    float* b[2];
    float* co[2];
};

void WritePlanes(eVariant variant, const sPlanes& planes, int64_t p, const sEntries (&e)[2])
{
    for (int d = 0; d < 2; ++d) {
        for (int j = 0; j < 3; ++j) {
            const double m = e[d].m[j];
            const double s = e[d].s[j];
            const double k = e[d].k[j];
            const bool covariance = variant == eVariant::kCovariance;
            if (planes.a[d] != nullptr)
                planes.a[d][p * 3 + j] = float(covariance ? s : Dcb::SignedSqrt(16 * m * s));
            if (planes.b[d] != nullptr && covariance)
                planes.b[d][p * 3 + j] = float(m);
            if (planes.co[d] != nullptr)
                planes.co[d][p * 3 + j] = float(variant == eVariant::kCorrelation ? 32768 * k : Dcb::SignedSqrt(16 * k));
        }
    }
}

// True when the horizontal candidate wins; e[0] horizontal, e[1] vertical.
bool Choose(const CDcbInterpolation& dcb, eVariant variant, int k, sEntries (&e)[2], const float* gradient)
{
    const int o = 2 - k;
    const int col = dcb.fCol;
    const double f = variant == eVariant::k5r12g4b ? 0 : 1e-9;
    double sc[2];
    for (int d = 0; d < 2; ++d)
        sc[d] = Dcb::SelectedAgreement(col, e[d].k[1], e[d].k[k], e[d].k[o], f);
    if (dcb.fCountCorr && variant != eVariant::k5r12g4b)
        Dcb::MajorityCorrection(e[0].k, e[1].k, sc[0], sc[1]);
    double score[2];
    for (int d = 0; d < 2; ++d) {
        double* m = e[d].m;
        if (dcb.fCDiffMeanSqrt) {
            for (int j = 0; j < 3; ++j)
                m[j] = std::sqrt(std::fabs(m[j]));
        }
        const double spread = Dcb::SelectedSpread(col, m[1] * e[d].s[1], m[k] * e[d].s[k], m[o] * e[d].s[o]);
        score[d] = (sc[d] * dcb.fBeta + 1) / (spread * dcb.fAlpha + 1);
    }
    if (gradient != nullptr && variant != eVariant::kCorrelation) {
        score[0] /= dcb.fGammaGrad * std::fabs(double(gradient[0])) + 1;
        score[1] /= dcb.fGammaGrad * std::fabs(double(gradient[1])) + 1;
    }
    return score[0] > score[1];
}

// The window sums of the site in column c of the rows (counted from their first column) of
// its direction: the diamond is
// five rows at c, three at c +- 1 and one at c +- 2; the 21-sample square five rows at c and
// c +- 1 and three at c +- 2; the lines three rows over five columns (horizontal) or five rows
// over three columns (vertical).
void RowWindowSums(eVariant variant, int d, Dcb::CDeciderRows& rows, int32_t r, int32_t c, sSums& out)
{
    const double* row = rows.Row(d, r);
    const double* v3 = rows.V3(d);
    const double* v5 = rows.V5(d);
    constexpr int64_t Q = kQuantities;
    const int64_t base = int64_t(c) * Q;
    for (int q = 0; q < kQuantities; ++q) {
        const int64_t b = base + q;
        switch (variant) {
        case eVariant::kCovariance: out.s[q] = v5[b] + v3[b - Q] + v3[b + Q] + row[b - 2 * Q] + row[b + 2 * Q]; break;
        case eVariant::k5r12g4b: out.s[q] = v5[b - Q] + v5[b] + v5[b + Q] + v3[b - 2 * Q] + v3[b + 2 * Q]; break;
        case eVariant::kCorrelation:
            out.s[q] = d == 0 ? v3[b - 2 * Q] + v3[b - Q] + v3[b] + v3[b + Q] + v3[b + 2 * Q]
                              : v5[b - Q] + v5[b] + v5[b + Q];
            break;
        }
    }
    out.n = variant == eVariant::kCovariance ? 13 : variant == eVariant::k5r12g4b ? 21 : 15;
}

// The window sums of one site and direction, gathered sample by sample.
void SiteWindowSums(const CDcbInterpolation& dcb, const float* cand, eVariant variant, int d, int32_t r, int32_t c,
                    sSums& out)
{
    sSamples x;
    if (variant == eVariant::kCorrelation)
        GatherLines(dcb, cand, r, c, d == 0, x);
    else if (variant == eVariant::kCovariance)
        Gather(dcb, cand, r, c, kDiamond, 13, x);
    else
        Gather(dcb, cand, r, c, kSquare21, 21, x);
    SumSamples(x, out);
}

// The window sums of both directions, the entries, the statistic images and the choice of
// one site.
struct sSiteDecider {
    CDcbInterpolation& dcb;
    eVariant variant;
    const sPlanes* planes;
    const float* gradient;

    bool operator()(int32_t r, int32_t c, int k, sSums (&sums)[2]) const
    {
        const sPairs pairs = PairsOf(variant, k);
        sEntries e[2] = {Entries(variant, pairs, sums[0]), Entries(variant, pairs, sums[1])};
        const int64_t p = int64_t(r) * dcb.fDirWidth + c;
        if (planes != nullptr)
            WritePlanes(variant, *planes, p, e);
        return Choose(dcb, variant, k, e, gradient != nullptr ? gradient + p * 2 : nullptr);
    }
};

// The vector code's settings of a decider call; the row and its sites are filled in per row.
Dcb::sCovarianceRow VectorSettings(const CDcbInterpolation& dcb, eVariant variant)
{
    Dcb::sCovarianceRow s{};
    s.window = WindowOf(variant);
    s.col = dcb.fCol;
    s.majority = dcb.fCountCorr && variant != eVariant::k5r12g4b;
    s.meanSqrt = dcb.fCDiffMeanSqrt;
    s.f = variant == eVariant::k5r12g4b ? 0 : 1e-9;
    s.alpha = dcb.fAlpha;
    s.beta = dcb.fBeta;
    s.gammaGrad = dcb.fGammaGrad;
    s.variant = int(variant);
    return s;
}

// The sites c, c + 2, .. below c1 of row r by the vector code, from the colour rows the
// caller set in site: decisions, and the statistic images from the entries it hands back.
void DecideVectorRow(CDcbInterpolation& dcb, bool greenSites, const sPlanes* planes, Dcb::sCovarianceRow& site, int32_t r,
                     int k, int32_t c, int32_t c1, int32_t first)
{
    const eVariant variant = eVariant(site.variant);
    site.k = k;
    site.local = c - first;
    site.sites = (c1 - c + 1) / 2;
    const int64_t p0 = int64_t(r) * dcb.fDirWidth + c;
    const float* gradient = dcb.fImGradC.get();
    site.gradient = gradient != nullptr && variant != eVariant::kCorrelation ? gradient + p0 * 2 : nullptr;
    uint8_t horizontal[Dcb::sCovarianceRow::kMaxSites / 8];
    double entries[Dcb::sCovarianceRow::kEntries];
    Dcb::DecideCovarianceRow512(site, horizontal, planes != nullptr ? entries : nullptr);
    for (int32_t i = 0; planes != nullptr && i < site.sites; ++i) {
        sEntries e[2];
        for (int d = 0; d < 2; ++d) {
            for (int j = 0; j < 3; ++j) {
                e[d].m[j] = entries[Dcb::sCovarianceRow::EntryAt(d, 0, j) + i];
                e[d].s[j] = entries[Dcb::sCovarianceRow::EntryAt(d, 1, j) + i];
                e[d].k[j] = entries[Dcb::sCovarianceRow::EntryAt(d, 2, j) + i];
            }
        }
        WritePlanes(variant, *planes, p0 + 2 * i, e);
    }
    // Row r's colours, at the first site.
    const int64_t at = (site.local & 1) * site.half + (site.local >> 1);
    Dcb::WriteRowDecisions512(dcb, greenSites, r, c, site.sites, site.colours[0][2] + at, site.colours[1][2] + at,
                              site.half, horizontal);
}

// The colour rows of the vector code: for each direction the last five image rows of a strip
// (row rr in slot rr % 5), each colour's even columns followed by its odd ones, as doubles;
// and whether each holds whole numbers only.
class CColourRows {
public:
    // Values of one parity of one colour: the strip's columns and the eight read from the last
    // site's neighbours on.
    static constexpr int32_t kHalf = (Dcb::kDeciderStrip + 4) / 2 + 24;
    static constexpr size_t kRow = size_t(3) * 2 * kHalf;

    CColourRows() : fBuffer(static_cast<double*>(std::calloc(size_t(2) * 5 * kRow, sizeof(double)))) {}
    bool Ready() const { return fBuffer != nullptr; }
    double* Row(int d, int32_t rr) { return fBuffer.get() + Slot(d, rr) * kRow; }
    bool& IsWhole(int d, int32_t rr) { return fIsWhole[Slot(d, rr)]; }

private:
    static size_t Slot(int d, int32_t rr) { return size_t(d) * 5 + size_t(rr % 5); }

    DcbBuffer<double> fBuffer;
    bool fIsWhole[10] = {};
};

// The sweep of the vector code: strip by strip (as Dcb::StripRowSweep), each row's colours
// filled once and every window sum formed in registers from them, so that no row of products
// or of column sums goes through memory.
void DecideByColourRows(CDcbInterpolation& dcb, const float* hor, const float* ver, eVariant variant, bool greenSites,
                        const sPlanes* planes, CColourRows& rows)
{
    Dcb::sCovarianceRow site = VectorSettings(dcb, variant);
    site.half = CColourRows::kHalf;
    const int32_t w = dcb.fDirWidth;
    const int32_t h = dcb.fDirHeight;
    for (int32_t c0 = 0; c0 < w - 2; c0 += Dcb::kDeciderStrip) {
        const int32_t c1 = std::min(c0 + Dcb::kDeciderStrip, w - 2);
        const int32_t first = std::max(0, c0 - 2);
        const int32_t last = std::min(w, c1 + 2);
        int32_t filled = -1;
        for (int32_t r = 2; r <= h - 3; ++r) {
            int32_t c = Dcb::FirstSweptColumn(r, greenSites);
            c += c < c0 ? (c0 - c + 1) / 2 * 2 : 0;
            if (c >= c1)
                continue;
            for (int32_t rr = std::max(filled + 1, r - 2); rr <= r + 2; ++rr) {
                const int64_t start = int64_t(rr) * w;
                bool whole[2];
                Dcb::FillWholeColours512(dcb.fImageDir.get() + start * 4, hor + start * 3, ver + start * 3,
                                         CDcbInterpolation::ColorAt(rr, 0), CDcbInterpolation::ColorAt(rr, 1), first,
                                         last, rows.Row(0, rr), rows.Row(1, rr), CColourRows::kHalf, whole);
                for (int d = 0; d < 2; ++d)
                    rows.IsWhole(d, rr) = whole[d];
            }
            filled = r + 2;
            // The next row's samples and candidates are fetched while this row is decided: a
            // strip's rows lie a whole image row apart, too far for the processor to foresee.
            // The row's code spreads the fetches over its sites; issued all at once, they
            // waited for one another.
            for (int i = 0; i < 3; ++i)
                site.aheadBytes[i] = 0;
            if (filled + 1 < h) {
                const int64_t next = int64_t(filled + 1) * w + first;
                site.ahead[0] = reinterpret_cast<const char*>(dcb.fImageDir.get() + next * 4);
                site.ahead[1] = reinterpret_cast<const char*>(hor + next * 3);
                site.ahead[2] = reinterpret_cast<const char*>(ver + next * 3);
                site.aheadBytes[0] = int64_t(last - first) * 8;
                site.aheadBytes[1] = site.aheadBytes[2] = int64_t(last - first) * 12;
            }
            site.whole = true;
            for (int d = 0; d < 2; ++d) {
                for (int i = 0; i < 5; ++i) {
                    site.colours[d][i] = rows.Row(d, r - 2 + i);
                    site.whole = site.whole && rows.IsWhole(d, r - 2 + i);
                }
            }
            DecideVectorRow(dcb, greenSites, planes, site, r, CDcbInterpolation::ColorAt(r, r), c, c1, first);
        }
    }
}

void Decide(CDcbInterpolation& dcb, const float* hor, const float* ver, eVariant variant, bool greenSites,
            const sPlanes* planes)
{
    if (dcb.fDirHeight < 5 || dcb.fImageDir == nullptr || hor == nullptr || ver == nullptr)
        return;
    const sSiteDecider decide{dcb, variant, planes, dcb.fImGradC.get()};
    if (Dcb::DeciderRowsInUse() && Dcb::CandidateVectorWidth() >= 512) {
        CColourRows colours;
        if (colours.Ready()) {
            DecideByColourRows(dcb, hor, ver, variant, greenSites, planes, colours);
            return;
        }
    }
    Dcb::CDeciderRows rows(Dcb::DeciderRowsInUse() ? Dcb::kDeciderStrip + 4 : 0, kQuantities);
    if (!Dcb::DeciderRowsInUse() || !rows.Ready()) {
        Dcb::DecisionSweep(dcb, hor, ver, greenSites, [&](int32_t r, int32_t c, int k, int) {
            sSums sums[2];
            for (int d = 0; d < 2; ++d)
                SiteWindowSums(dcb, d == 0 ? hor : ver, variant, d, r, c, sums[d]);
            return decide(r, c, k, sums);
        });
        return;
    }
    Dcb::StripSweep(
        dcb, hor, ver, greenSites, rows,
        [&](int d, int32_t rr, int32_t first, int32_t last, double* out) {
            Dcb::FillQuantities(dcb, d == 0 ? hor : ver, rr, first, last, out, kQuantities);
        },
        [&](int32_t r, int32_t c, int k, int32_t local) {
            sSums sums[2];
            for (int d = 0; d < 2; ++d)
                RowWindowSums(variant, d, rows, r, local, sums[d]);
            return decide(r, c, k, sums);
        });
}

sPlanes PlanesOf(CDcbInterpolation& dcb)
{
    return {{dcb.fImNotDirInd.get(), dcb.fImGradRatio.get()},
            {dcb.fImDiffMeanHor.get(), dcb.fImDiffMeanVer.get()},
            {dcb.fImCorrHor.get(), dcb.fImCorrVer.get()}};
}

}  // namespace

namespace Dcb {

namespace {
bool gDeciderRows = true;
}

sPairEntries CovarianceEntries(const double (*colour)[13], int n)
{
    sSamples x;
    x.n = n;
    for (int q = 0; q < 3; ++q)
        std::copy(colour[q], colour[q] + n, x.x[q]);
    sSums sums;
    SumSamples(x, sums);
    const sEntries e = Entries(eVariant::kCovariance, PairsOf(eVariant::kCovariance, 0), sums);
    sPairEntries out;
    for (int j = 0; j < 3; ++j) {
        out.m[j] = e.m[j];
        out.s[j] = e.s[j];
        out.k[j] = e.k[j];
    }
    return out;
}

void UseDeciderRows(bool use) { gDeciderRows = use; }

bool DeciderRowsInUse() { return gDeciderRows; }

}  // namespace Dcb

void CDcbInterpolation::AllocateStatisticPlanes(bool withMeans)
{
    const uint64_t pixels = PixelCount();
    fImNotDirInd = AllocateBuffer<float>(pixels, 3, "fImNotDirInd");
    fImGradRatio = AllocateBuffer<float>(pixels, 3, "fImGradRatio");
    fImCorrHor = AllocateBuffer<float>(pixels, 3, "fImCorrHor");
    fImCorrVer = AllocateBuffer<float>(pixels, 3, "fImCorrVer");
    if (withMeans) {
        fImDiffMeanHor = AllocateBuffer<float>(pixels, 3, "fImDiffMeanHor");
        fImDiffMeanVer = AllocateBuffer<float>(pixels, 3, "fImDiffMeanVer");
    }
}

void CDcbInterpolation::DecideDiffCovar(const float* hor, const float* ver)
{
    if (fFixMap != 0 && fImageDir != nullptr)
        AllocateStatisticPlanes(true);
    const sPlanes planes = PlanesOf(*this);
    Decide(*this, hor, ver, eVariant::kCovariance, false, fFixMap != 0 ? &planes : nullptr);
    if (fLogLevel > 1)
        DebugTrace("DecideDiffCovar() Alpha=%g Beta=%g GammaG=%g DcbCol=%d", fAlpha, fBeta, fGammaGrad, int(fCol));
}

void CDcbInterpolation::DecideDiffCovarAtGr(const float* hor, const float* ver)
{
    const sPlanes planes = PlanesOf(*this);
    Decide(*this, hor, ver, eVariant::kCovariance, true, fFixMap != 0 ? &planes : nullptr);
    Dcb::DumpStatisticPlanes(*this, {{"horDiffMean", fImDiffMeanHor.get(), 4, true},
                       {"verDiffMean", fImDiffMeanVer.get(), 4, true},
                       {"horDiffSd", fImNotDirInd.get(), 4, false},
                       {"verDiffSd", fImGradRatio.get(), 4, false},
                       {"horDiffcov", fImCorrHor.get(), 1, false},
                       {"verDiffcov", fImCorrVer.get(), 1, false}});
    // Only this pair of deciders uses the mean images, and nothing reads them afterwards.
    fImDiffMeanHor.reset();
    fImDiffMeanVer.reset();
    if (fLogLevel > 1)
        DebugTrace("DecideDiffCovarAtGr: Alpha=%g Beta=%g GammaG=%g DcbCol=%d", fAlpha, fBeta, fGammaGrad, int(fCol));
}

void CDcbInterpolation::DecideDiffCorrelation(const float* hor, const float* ver)
{
    if (fFixMap != 0 && fImageDir != nullptr)
        AllocateStatisticPlanes(false);
    const sPlanes planes = PlanesOf(*this);
    Decide(*this, hor, ver, eVariant::kCorrelation, false, fFixMap != 0 ? &planes : nullptr);
    Dcb::DumpStatisticPlanes(*this, {{"horDiffmean", fImNotDirInd.get(), 1, true},
                       {"verDiffmean", fImGradRatio.get(), 1, true},
                       {"horDiffcorr", fImCorrHor.get(), 1, false},
                       {"verDiffcorr", fImCorrVer.get(), 1, false}});
    if (fLogLevel > 1)
        DebugTrace("DecideDiffCorrelation() Alpha=%g Beta=%g DcbCol=%d", fAlpha, fBeta, int(fCol));
}

void CDcbInterpolation::DecideDiffCorrelationAtGr(const float* hor, const float* ver)
{
    const sPlanes planes = PlanesOf(*this);
    Decide(*this, hor, ver, eVariant::kCorrelation, true, fImCorrHor != nullptr ? &planes : nullptr);
    Dcb::DumpStatisticPlanes(*this, {{"horDiffmean", fImNotDirInd.get(), 1, true},
                       {"verDiffmean", fImGradRatio.get(), 1, true},
                       {"horDiffcor", fImCorrHor.get(), 1, false},
                       {"verDiffcor", fImCorrVer.get(), 1, false}});
    if (fLogLevel > 1)
        DebugTrace("DecideDiffCorrelationAtGr() Alpha=%g Beta=%g DcbCol=%d", fAlpha, fBeta, int(fCol));
}

void CDcbInterpolation::DecideDiffCovar5r12g4b(const float* hor, const float* ver)
{
    if (fFixMap != 0 && fImageDir != nullptr)
        AllocateStatisticPlanes(false);
    const sPlanes planes = PlanesOf(*this);
    Decide(*this, hor, ver, eVariant::k5r12g4b, false, fFixMap != 0 ? &planes : nullptr);
    Dcb::DumpStatisticPlanes(*this, {{"horDiffmean", fImNotDirInd.get(), 1, true},
                       {"verDiffmean", fImGradRatio.get(), 1, true},
                       {"horDiffcov", fImCorrHor.get(), 1, false},
                       {"verDiffcov", fImCorrVer.get(), 1, false}});
    if (fLogLevel > 1) {
        DebugTrace("DecideDiffCovar5r12g4b: Alpha=%g Beta=%g GammaGrad=%g DcbCol=%d ", fAlpha, fBeta, fGammaGrad,
                   int(fCol));
    }
}

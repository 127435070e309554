// The colour-ratio direction decider: a direction is judged by how well its colours agree
// over the 3 x 5 window along it (a square root of each pair's covariance, normalised by the
// pair's variances) against how much the colour ratios (G + 1) / (k + 1), (k + 1) / (o + 1)
// and (G + 1) / (o + 1) spread along each of the window's three lines, the outer lines
// weighted by fGammaSqCov. Ties and scores that are not numbers go to vertical. Where the
// processor has AVX-512, eight sites at a time are decided from planar rows by
// Dcb::DecideRatioRow512, which gives the same bits.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include <cmath>
#include <vector>

namespace {

using namespace Dcb::Quantities;
using Dcb::ProductOf;

struct sRatioStats {
    double cov[3];     // pairs (k, G), (k, o), (G, o), by the flat-window rule
    double agree[3];   // signed square root of cov over the fourth root of var a x var b + 1
    double mu[3][3];   // [line][ratio]
    double sigma[3][3];
};

// Past the nine sums of the colours: the four ratios a pixel can give and their squares.
// Ratio 0, 1, 2 of a site of colour k are (G + 1) / (k + 1), (k + 1) / (o + 1), (G + 1) / (o + 1).
enum eRatioQuantity {
    kGoverR = kQuantities, kGoverB, kRoverB, kBoverR,
    kGoverR2, kGoverB2, kRoverB2, kBoverR2,
    kRatioQuantities
};
constexpr int kSquared = kGoverR2 - kGoverR;

constexpr int kRatioOf[3][3] = {{kGoverR, kRoverB, kGoverB}, {}, {kGoverB, kBoverR, kGoverR}};

// A direction's window as sums: of the colours over its 15 samples, and of each ratio and its
// square along each of its lines. A line's five values are summed in the order of the row
// sums: positions -1, 0, +1, then -2, then +2.
struct sRatioSums {
    double poly[kQuantities];
    double line[3][3];
    double lineSq[3][3];
};

inline double LineSum(const double (&x)[5]) { return (((x[1] + x[2]) + x[3]) + x[0]) + x[4]; }

// Site by site: the samples of the window gathered, their ratios formed.
void SiteRatioSums(const Dcb::sWindow& w, int k, sRatioSums& out)
{
    const int colour[3] = {k, 1, 2 - k};  // of the window's planes
    for (double& v : out.poly)
        v = 0;
    for (int l = 0; l < 3; ++l) {
        double ratio[3][5];
        double squared[3][5];
        for (int j = 0; j < 5; ++j) {
            const double* v = w.v[l][j];
            for (int q = 0; q < 3; ++q) {
                out.poly[colour[q]] += v[q];
                out.poly[ProductOf(colour[q], colour[q])] += v[q] * v[q];
            }
            out.poly[ProductOf(k, 1)] += v[0] * v[1];
            out.poly[kSumRB] += v[0] * v[2];
            out.poly[ProductOf(1, 2 - k)] += v[1] * v[2];
            const double r[3] = {(v[1] + 1) / (v[0] + 1), (v[0] + 1) / (v[2] + 1), (v[1] + 1) / (v[2] + 1)};
            for (int q = 0; q < 3; ++q) {
                ratio[q][j] = r[q];
                squared[q][j] = r[q] * r[q];
            }
        }
        for (int q = 0; q < 3; ++q) {
            out.line[l][q] = LineSum(ratio[q]);
            out.lineSq[l][q] = LineSum(squared[q]);
        }
    }
}

// One image row of the ratio decider's quantities: the nine of the colours, then the ratios.
void FillRatioQuantities(const CDcbInterpolation& dcb, const float* cand, int32_t rr, int32_t first, int32_t last,
                         double* out)
{
    Dcb::FillQuantities(dcb, cand, rr, first, last, out, kRatioQuantities);
    for (int32_t c = first; c < last; ++c) {
        double* q = out + int64_t(c - first) * kRatioQuantities;
        const double r = q[kSumR] + 1, g = q[kSumG] + 1, b = q[kSumB] + 1;
        q[kGoverR] = g / r;
        q[kGoverB] = g / b;
        q[kRoverB] = r / b;
        q[kBoverR] = b / r;
        for (int i = kGoverR; i < kGoverR2; ++i)
            q[i + kSquared] = q[i] * q[i];
    }
}

// From the rows: the horizontal window is three rows over five columns, its lines the rows;
// the vertical one five rows over three columns, its lines the columns.
void RowRatioSums(Dcb::CDeciderRows& rows, int d, int32_t r, int32_t c, int k, sRatioSums& out)
{
    constexpr int64_t Q = kRatioQuantities;
    const int64_t b = int64_t(c) * Q;
    if (d == 0) {
        const double* v3 = rows.V3(0);
        for (int q = 0; q < kQuantities; ++q)
            out.poly[q] = v3[b - 2 * Q + q] + v3[b - Q + q] + v3[b + q] + v3[b + Q + q] + v3[b + 2 * Q + q];
        for (int l = 0; l < 3; ++l) {
            const double* row = rows.Row(0, r + l - 1);
            for (int j = 0; j < 3; ++j) {
                const int q = kRatioOf[k][j];
                const double x[5] = {row[b - 2 * Q + q], row[b - Q + q], row[b + q], row[b + Q + q], row[b + 2 * Q + q]};
                const int s = q + kSquared;
                const double y[5] = {row[b - 2 * Q + s], row[b - Q + s], row[b + s], row[b + Q + s], row[b + 2 * Q + s]};
                out.line[l][j] = LineSum(x);
                out.lineSq[l][j] = LineSum(y);
            }
        }
        return;
    }
    const double* v5 = rows.V5(1);
    for (int q = 0; q < kQuantities; ++q)
        out.poly[q] = v5[b - Q + q] + v5[b + q] + v5[b + Q + q];
    for (int l = 0; l < 3; ++l) {
        const int64_t col = b + (l - 1) * Q;
        for (int j = 0; j < 3; ++j) {
            const int q = kRatioOf[k][j];
            out.line[l][j] = v5[col + q];
            out.lineSq[l][j] = v5[col + q + kSquared];
        }
    }
}

constexpr int kPair[3][2] = {{0, 1}, {0, 2}, {1, 2}};  // of the planes k, G, o

sRatioStats RatioStats(const sRatioSums& x, int k)
{
    sRatioStats st{};
    for (int l = 0; l < 3; ++l) {
        for (int q = 0; q < 3; ++q) {
            st.mu[l][q] = x.line[l][q] / 5;
            st.sigma[l][q] = Dcb::StdDev(5, x.line[l][q], x.lineSq[l][q]);
        }
    }
    const int colour[3] = {k, 1, 2 - k};
    constexpr double kInv = 1.0 / 15;
    double mean[3];
    double var[3];
    for (int q = 0; q < 3; ++q) {
        const int c = colour[q];
        mean[q] = x.poly[c] * kInv;
        const double v = x.poly[ProductOf(c, c)] * kInv - mean[q] * mean[q];
        var[q] = v < 0 ? 0 : v;
    }
    for (int j = 0; j < 3; ++j) {
        const int a = kPair[j][0];
        const int b = kPair[j][1];
        const double cross = x.poly[ProductOf(colour[a], colour[b])] * kInv;
        st.cov[j] = Dcb::FlatRuleCovariance(var[a], var[b], cross - mean[a] * mean[b]);
        st.agree[j] = Dcb::SignedSqrt(st.cov[j]) / std::sqrt(std::sqrt(var[a] * var[b] + 1));
    }
    return st;
}

// True when the horizontal candidate wins; st[0] horizontal, st[1] vertical.
bool ChooseByRatios(const CDcbInterpolation& dcb, const sRatioStats (&st)[2])
{
    const int col = dcb.fCol;
    double s[2];
    for (int d = 0; d < 2; ++d)
        s[d] = Dcb::SelectedAgreement(col, st[d].agree[1], st[d].agree[0], st[d].agree[2], 1e-9);
    if (dcb.fCountCorr)
        Dcb::MajorityCorrection(st[0].cov, st[1].cov, s[0], s[1]);
    if (dcb.fAlphaSqCov > 0) {
        for (int d = 0; d < 2; ++d) {
            double spread = 0;
            int count = 0;
            if (col & 8) {
                for (int q = 0; q < 3; ++q)
                    spread += st[d].sigma[1][q] * std::sqrt(std::fabs(st[d].mu[1][q]));
                count += 3;
            }
            if (col & 16) {
                double outer = 0;
                for (int q = 0; q < 3; ++q) {
                    outer += st[d].sigma[0][q] * std::sqrt(std::fabs(st[d].mu[0][q])) +
                             st[d].sigma[2][q] * std::sqrt(std::fabs(st[d].mu[2][q]));
                }
                spread += dcb.fGammaSqCov * outer;
                count += 6;
            }
            if (count > 1)
                spread /= count;
            s[d] = (s[d] + dcb.fBetaSqCov) / (dcb.fAlphaSqCov + spread);
        }
    }
    return s[0] > s[1];
}

// The statistic images of one site, direction and ratio pair: the covariance and the centre
// line's mean and spread, each under a signed square root; a null image is not written.
void WriteRatioPlanes(float* cov, float* diffA, int64_t at, double co, double mu, double sigma)
{
    if (cov != nullptr)
        cov[at] = float(Dcb::SignedSqrt(16 * co));
    if (diffA != nullptr)
        diffA[at] = float(Dcb::SignedSqrt(16 * mu * sigma));
}

// Each row of sites by the vector code, from planar rows; the statistic images from the
// entries it hands back.
void DecideByRatioRows512(CDcbInterpolation& dcb, const float* hor, const float* ver, bool greenSites,
                          Dcb::CDeciderRows& rows)
{
    float* diffA[2] = {dcb.fImNotDirInd.get(), dcb.fImGradRatio.get()};
    float* cov[2] = {dcb.fImCorrHor.get(), dcb.fImCorrVer.get()};
    const bool planes = dcb.fFixMap != 0;
    Dcb::sRatioRow site{};
    site.stride = rows.Width();
    site.squared = kSquared;
    site.col = dcb.fCol;
    site.majority = dcb.fCountCorr;
    site.alpha = dcb.fAlphaSqCov;
    site.beta = dcb.fBetaSqCov;
    site.gamma = dcb.fGammaSqCov;
    // The horizontal window reads only V3 of the colours' quantities, the vertical one only V5
    // (of the colours' and the ratios').
    rows.UseWideSums({kQuantities, 0}, {0, kRatioQuantities});
    // The spread terms of a row's lower line, kept for the sites two rows down, whose upper line
    // it is: four slots, so that rows r - 2 and r (and their neighbours of the other parity)
    // never share one. A slot is read only when it was written for row r - 2, the same sites
    // and the same ratios.
    struct sTermsTag {
        int32_t r = -1;
        int32_t c = -1;
        int32_t sites = 0;
        int k = -1;
    };
    constexpr int kTerms = 3 * Dcb::sCovarianceRow::kMaxSites;
    std::vector<double> terms(4 * kTerms);
    sTermsTag tags[4];
    const auto slotOf = [](int32_t r) { return int(((r >> 1) & 1) * 2 + (r & 1)); };
    const bool outer = site.alpha > 0 && (site.col & 16) != 0;
    const int32_t w = dcb.fDirWidth;
    // The rows split by parity, so that the sites' columns (every second one) are neighbours:
    // the colours as FillColours512 splits them, each colour's two halves one run of `stride`
    // values, from which the quantities and ratios are formed value by value.
    const int32_t half = site.stride / 2;
    std::vector<float> colours(size_t(3) * 2 * size_t(half));
    auto fill = [&](int d, int32_t rr, int32_t first, int32_t last, double* out) {
        const int64_t start = int64_t(rr) * dcb.fDirWidth;
        Dcb::FillColours512(dcb.fImageDir.get() + start * 4, (d == 0 ? hor : ver) + start * 3,
                            CDcbInterpolation::ColorAt(rr, 0), CDcbInterpolation::ColorAt(rr, 1), first, last,
                            colours.data(), half);
        Dcb::QuantitiesFromColours512(colours.data(), 2 * half, out, site.stride);
        Dcb::FillRatios512(out, 2 * half, site.stride, kGoverR);
    };
    auto decideRow = [&](int32_t r, int k, int32_t c, int32_t c1, int32_t first) {
        for (int l = 0; l < 3; ++l)
            site.lines[l] = rows.Row(0, r + l - 1);
        site.v3 = rows.V3(0);
        site.v5 = rows.V5(1);
        site.k = k;
        for (int j = 0; j < 3; ++j)
            site.ratio[j] = kRatioOf[k][j];
        site.local = c - first;
        site.sites = (c1 - c + 1) / 2;
        const int slot = slotOf(r);
        const sTermsTag& above = tags[slotOf(r - 2)];
        const bool reuse = above.r == r - 2 && above.c == c && above.sites == site.sites && above.k == k;
        site.upperTerms = reuse ? terms.data() + slotOf(r - 2) * kTerms : nullptr;
        site.lowerTerms = terms.data() + slot * kTerms;
        uint8_t horizontal[Dcb::sCovarianceRow::kMaxSites / 8];
        double entries[Dcb::sCovarianceRow::kEntries];
        Dcb::DecideRatioRow512(site, horizontal, planes ? entries : nullptr);
        tags[slot] = outer ? sTermsTag{r, c, site.sites, k} : sTermsTag{};
        for (int32_t i = 0; planes && i < site.sites; ++i) {
            const int64_t p = (int64_t(r) * w + c + 2 * i) * 3;
            for (int d = 0; d < 2; ++d) {
                for (int q = 0; q < 3; ++q) {
                    WriteRatioPlanes(cov[d], diffA[d], p + q, entries[Dcb::sCovarianceRow::EntryAt(d, 0, q) + i],
                                     entries[Dcb::sCovarianceRow::EntryAt(d, 1, q) + i],
                                     entries[Dcb::sCovarianceRow::EntryAt(d, 2, q) + i]);
                }
            }
        }
        // The winners' colours from the colour quantities of row r (split by parity as the
        // colour rows of FillWholeColours512 are), at the first site.
        const int64_t at = (site.local & 1) * half + (site.local >> 1);
        Dcb::WriteRowDecisions512(dcb, greenSites, r, c, site.sites, rows.Row(0, r) + at, rows.Row(1, r) + at, half,
                                  horizontal);
    };
    Dcb::StripRowSweep(dcb, greenSites, rows, fill, decideRow, true);
}

void DecideByRatios(CDcbInterpolation& dcb, const float* hor, const float* ver, bool greenSites)
{
    if (dcb.fDirHeight < 5 || dcb.fImageDir == nullptr || hor == nullptr || ver == nullptr)
        return;
    float* diffA[2] = {dcb.fImNotDirInd.get(), dcb.fImGradRatio.get()};
    float* cov[2] = {dcb.fImCorrHor.get(), dcb.fImCorrVer.get()};
    const bool planes = dcb.fFixMap != 0;
    auto decide = [&](int32_t r, int32_t c, int k, const sRatioSums (&sums)[2]) {
        const sRatioStats st[2] = {RatioStats(sums[0], k), RatioStats(sums[1], k)};
        if (planes) {
            const int64_t p = (int64_t(r) * dcb.fDirWidth + c) * 3;
            for (int d = 0; d < 2; ++d) {
                for (int q = 0; q < 3; ++q)
                    WriteRatioPlanes(cov[d], diffA[d], p + q, st[d].cov[q], st[d].mu[1][q], st[d].sigma[1][q]);
            }
        }
        return ChooseByRatios(dcb, st);
    };
    static_assert((Dcb::kDeciderStrip + 4) % 2 == 0, "the vector rows are split in two halves by parity");
    Dcb::CDeciderRows rows(Dcb::DeciderRowsInUse() ? Dcb::kDeciderStrip + 4 : 0, kRatioQuantities);
    if (Dcb::DeciderRowsInUse() && rows.Ready() && Dcb::CandidateVectorWidth() >= 512) {
        DecideByRatioRows512(dcb, hor, ver, greenSites, rows);
        return;
    }
    if (!Dcb::DeciderRowsInUse() || !rows.Ready()) {
        Dcb::DecisionSweep(dcb, hor, ver, greenSites, [&](int32_t r, int32_t c, int k, int) {
            sRatioSums sums[2];
            for (int d = 0; d < 2; ++d) {
                Dcb::sWindow w;
                Dcb::SampleWindow(dcb, d == 0 ? hor : ver, r, c, k, d == 0, w);
                SiteRatioSums(w, k, sums[d]);
            }
            return decide(r, c, k, sums);
        });
        return;
    }
    Dcb::StripSweep(
        dcb, hor, ver, greenSites, rows,
        [&](int d, int32_t rr, int32_t first, int32_t last, double* out) {
            FillRatioQuantities(dcb, d == 0 ? hor : ver, rr, first, last, out);
        },
        [&](int32_t r, int32_t c, int k, int32_t local) {
            sRatioSums sums[2];
            for (int d = 0; d < 2; ++d)
                RowRatioSums(rows, d, r, local, k, sums[d]);
            return decide(r, c, k, sums);
        });
}

}  // namespace

void CDcbInterpolation::DecideRatioSqCov(const float* hor, const float* ver)
{
    if (fFixMap != 0 && fImageDir != nullptr)
        AllocateStatisticPlanes(false);
    DecideByRatios(*this, hor, ver, false);
}

void CDcbInterpolation::DecideRatioSqCovAtGr(const float* hor, const float* ver)
{
    DecideByRatios(*this, hor, ver, true);
    Dcb::DumpStatisticPlanes(*this, {{"horDiffmean", fImNotDirInd.get(), 1, true},
                                     {"verDiffmean", fImGradRatio.get(), 1, true},
                                     {"horDiffcov", fImCorrHor.get(), 1, false},
                                     {"verDiffcov", fImCorrVer.get(), 1, false}});
}

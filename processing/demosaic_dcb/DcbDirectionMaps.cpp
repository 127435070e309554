// The map passes over the direction words of fImageDir. A quick test on the greens of each
// pixel's four neighbours proposes a direction; depending on the pass, the proposal overwrites
// the word at once or must first win a comparison of colour statistics (a 13-sample diamond,
// as the covariance decider forms it) or of how smoothly the colour differences run along
// each direction's three-pixel line. The passes change only direction words and compute every
// proposal from greens, so visiting the pixels in row order, in place, changes no proposal;
// the statistics and spreads read the words as the pass leaves them.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The proposal at pixel p of a row-major 4-value image w pixels wide: 1 (vertical) or 0.
// All sums are integers.
int Proposal(const uint16_t* image, int32_t w, int64_t p)
{
    const int32_t g = image[p * 4 + 1];
    const int32_t gL = image[(p - 1) * 4 + 1];
    const int32_t gR = image[(p + 1) * 4 + 1];
    const int32_t gU = image[(p - w) * 4 + 1];
    const int32_t gD = image[(p + w) * 4 + 1];
    if (gL + gR + gU + gD < 4 * g)
        return gL + gR + std::min(gL, gR) < gU + gD + std::min(gU, gD) ? 1 : 0;
    return gU + gD + std::max(gU, gD) < gL + gR + std::max(gL, gR) ? 1 : 0;
}

double Percent(int64_t count, const CDcbInterpolation& dcb)
{
    const uint64_t pixels = dcb.PixelCount();
    return pixels == 0 ? 0 : 100.0 * double(count) / double(pixels);
}

// A fresh diamond of the current colours around (r, c). centre: 0 the pixel's own colours,
// 1 the means of its left and right neighbours, 2 those of its upper and lower neighbours.
Dcb::sPairEntries DiamondEntries(const CDcbInterpolation& dcb, int32_t r, int32_t c, int centre)
{
    const int32_t w = dcb.fDirWidth;
    const uint16_t* image = dcb.fImageDir.get();
    double colour[3][13];
    for (int i = 0; i < 13; ++i) {
        const int64_t p = int64_t(r + Dcb::kDiamond[i][0]) * w + c + Dcb::kDiamond[i][1];
        for (int q = 0; q < 3; ++q)
            colour[q][i] = image[p * 4 + q];
    }
    if (centre != 0) {
        const int64_t p = int64_t(r) * w + c;
        const int64_t step = centre == 1 ? 1 : w;
        for (int q = 0; q < 3; ++q)
            colour[q][6] = (double(image[(p - step) * 4 + q]) + image[(p + step) * 4 + q]) / 2;
    }
    return Dcb::CovarianceEntries(colour, 13);
}

// The score (S Beta + 1) / (M Alpha + 1) of the map passes, S from the co-statistics k and M
// from the mean-spread products ms that mapCol selects; c is the pixel's colour.
double MapScore(const CDcbInterpolation& dcb, int mapCol, int c, double agreement, const double* ms)
{
    const double spread = Dcb::SelectedSpread(mapCol, ms[1], ms[c], ms[2 - c]);
    return (agreement * dcb.fBeta + 1) / (spread * dcb.fAlpha + 1);
}

double MapAgreement(int mapCol, int c, const double* k)
{
    return Dcb::SelectedAgreement(mapCol, k[1], k[c], k[2 - c], 1e-6);
}

// The fix re-evaluation: a horizontal and a vertical diamond with averaged centres, the
// majority step on the horizontal agreement under fCountCorr. True when the candidate wins.
bool FixReevaluation(const CDcbInterpolation& dcb, int32_t r, int32_t c, int mapCol, int candidate)
{
    const int colour = CDcbInterpolation::ColorAt(r, c);
    const Dcb::sPairEntries e[2] = {DiamondEntries(dcb, r, c, 1), DiamondEntries(dcb, r, c, 2)};
    double agreement[2];
    double score[2];
    for (int d = 0; d < 2; ++d)
        agreement[d] = MapAgreement(mapCol, colour, e[d].k);
    if (dcb.fCountCorr)
        Dcb::MajorityCorrection(e[0].k, e[1].k, agreement[0], agreement[1], true);
    for (int d = 0; d < 2; ++d) {
        const double ms[3] = {e[d].m[0] * e[d].s[0], e[d].m[1] * e[d].s[1], e[d].m[2] * e[d].s[2]};
        score[d] = MapScore(dcb, mapCol, colour, agreement[d], ms);
    }
    return candidate == 1 ? score[1] >= score[0] : score[0] >= score[1];
}

// Population spread of three values; 0 when rounding makes the variance negative.
double Spread3(double a, double b, double c)
{
    return Dcb::StdDev(3, a + b + c, a * a + b * b + c * c);
}

struct sLineSpread {
    double differences;  // sd(G - R) + sd(G - B)
    double colours;      // sd(R) + sd(G) + sd(B), where asked for
};

// The three-pixel line through p along a direction (1 vertical), its centre's colours from
// the candidate of that direction. The colours' spread only where the caller asks for it.
sLineSpread LineSpread(const CDcbInterpolation& dcb, int64_t p, int direction, bool colours)
{
    const uint16_t* image = dcb.fImageDir.get();
    const float* cand = direction == 1 ? dcb.fImVer.get() : dcb.fImHor.get();
    const int64_t step = direction == 1 ? dcb.fDirWidth : 1;
    double v[3][3];
    for (int q = 0; q < 3; ++q) {
        v[0][q] = image[(p - step) * 4 + q];
        v[1][q] = cand[p * 3 + q];
        v[2][q] = image[(p + step) * 4 + q];
    }
    sLineSpread s{};
    s.differences = Spread3(v[0][1] - v[0][0], v[1][1] - v[1][0], v[2][1] - v[2][0]) +
                    Spread3(v[0][1] - v[0][2], v[1][1] - v[1][2], v[2][1] - v[2][2]);
    for (int q = 0; colours && q < 3; ++q)
        s.colours += Spread3(v[0][q], v[1][q], v[2][q]);
    return s;
}

#if defined(__x86_64__)
// The colour-difference spreads of both directions' lines through p, four Spread3 at once:
// the same operations in the same order (this file is compiled without contraction, and the
// code has no fused multiply-add to merge into), so the same bits.
__attribute__((target("avx2"))) void DifferenceSpreads4(const CDcbInterpolation& dcb, int64_t p, int current,
                                                        double& currentSpread, double& otherSpread)
{
    const uint16_t* image = dcb.fImageDir.get();
    // Lanes: current G - R, current G - B, other G - R, other G - B; rows: before, centre, after.
    double d[3][4];
    for (int i = 0; i < 2; ++i) {
        const int direction = i == 0 ? current : 1 - current;
        const float* cand = direction == 1 ? dcb.fImVer.get() : dcb.fImHor.get();
        const int64_t step = direction == 1 ? dcb.fDirWidth : 1;
        const uint16_t* before = image + (p - step) * 4;
        const uint16_t* after = image + (p + step) * 4;
        const float* centre = cand + p * 3;
        d[0][2 * i] = double(before[1]) - double(before[0]);
        d[0][2 * i + 1] = double(before[1]) - double(before[2]);
        d[1][2 * i] = double(centre[1]) - double(centre[0]);
        d[1][2 * i + 1] = double(centre[1]) - double(centre[2]);
        d[2][2 * i] = double(after[1]) - double(after[0]);
        d[2][2 * i + 1] = double(after[1]) - double(after[2]);
    }
    // Built from registers: a vector load of what was just stored element by element would
    // wait for the stores.
    const __m256d a = _mm256_setr_pd(d[0][0], d[0][1], d[0][2], d[0][3]);
    const __m256d b = _mm256_setr_pd(d[1][0], d[1][1], d[1][2], d[1][3]);
    const __m256d c = _mm256_setr_pd(d[2][0], d[2][1], d[2][2], d[2][3]);
    const __m256d three = _mm256_set1_pd(3);
    const __m256d sum = _mm256_add_pd(_mm256_add_pd(a, b), c);
    const __m256d squares =
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a, a), _mm256_mul_pd(b, b)), _mm256_mul_pd(c, c));
    const __m256d mean = _mm256_div_pd(sum, three);
    const __m256d var = _mm256_sub_pd(_mm256_div_pd(squares, three), _mm256_mul_pd(mean, mean));
    // Below 0 gives 0; a value that is not a number stays one.
    const __m256d negative = _mm256_cmp_pd(var, _mm256_setzero_pd(), _CMP_LT_OQ);
    const __m256d sd = _mm256_blendv_pd(_mm256_sqrt_pd(var), _mm256_setzero_pd(), negative);
    double out[4];
    _mm256_storeu_pd(out, sd);
    currentSpread = out[0] + out[1];
    otherSpread = out[2] + out[3];
}
#endif

// The spread test on the two lines' spreads: true when the other direction's line is
// smoother than the current one's. blend mixes in how the 3 x 3 neighbourhood's codes vote
// (at green sites, where the spreads of the colours are given too).
bool OtherSmoother(const CDcbInterpolation& dcb, int64_t p, int current, bool blend, const sLineSpread& cur,
                   const sLineSpread& other)
{
    double cs = cur.differences;
    double os = other.differences;
    if (blend) {
        const int32_t w = dcb.fDirWidth;
        const uint16_t* image = dcb.fImageDir.get();
        int votes = 0;
        for (int dr = -1; dr <= 1; ++dr)
            for (int dc = -1; dc <= 1; ++dc)
                votes += image[(p + int64_t(dr) * w + dc) * 4 + 3];
        // Codes of 0 and 1 give at most 9 votes: their means from a table (the same
        // quotients), out of the divider's way.
        static constexpr double kMeans[10] = {0 / 9.0, 1 / 9.0, 2 / 9.0, 3 / 9.0, 4 / 9.0,
                                              5 / 9.0, 6 / 9.0, 7 / 9.0, 8 / 9.0, 9 / 9.0};
        const double mean = votes <= 9 ? kMeans[votes] : votes / 9.0;
        const double agree = current == 1 ? mean : 1 - mean;
        const double a = dcb.fMapGradientAlpha;
        os = (1 - a) * os + a * agree * other.colours;
        cs = (1 - a) * cs + a * (1 - agree) * cur.colours;
    }
    return cs > os;
}

// The spread test at (r, c): true when the other direction's line is smoother than the
// current one's. greenBlend mixes in, at green sites, how the 3 x 3 neighbourhood votes. wide:
// the four difference spreads at once (only where CandidateVectorWidth is 512).
bool OtherLineSmoother(const CDcbInterpolation& dcb, int32_t r, int32_t c, int current, bool greenBlend, bool wide)
{
    const int32_t w = dcb.fDirWidth;
    const int64_t p = int64_t(r) * w + c;
    const bool blend = greenBlend && CDcbInterpolation::ColorAt(r, c) == 1;
#if defined(__x86_64__)
    if (wide && !blend) {
        double cs, os;
        DifferenceSpreads4(dcb, p, current, cs, os);
        return cs > os;
    }
#else
    (void)wide;
#endif
    return OtherSmoother(dcb, p, current, blend, LineSpread(dcb, p, current, blend),
                         LineSpread(dcb, p, 1 - current, blend));
}

// The stored statistics: a float x of the planes stands for sign(x) x^2 / 16.
double Unsquare(float x)
{
    const double v = double(x) * double(x) / 16;
    return x < 0 ? -v : v;
}

// The covariance pass's re-evaluation: a reference score from a diamond of the current
// colours against the score the statistic planes hold for each direction.
bool CovarianceReevaluation(const CDcbInterpolation& dcb, int32_t r, int32_t c, int mapCol, int candidate)
{
    const int colour = CDcbInterpolation::ColorAt(r, c);
    const int64_t p = int64_t(r) * dcb.fDirWidth + c;
    const Dcb::sPairEntries e = DiamondEntries(dcb, r, c, 0);
    const double ms[3] = {e.m[0] * e.s[0], e.m[1] * e.s[1], e.m[2] * e.s[2]};
    const double reference = MapScore(dcb, mapCol, colour, MapAgreement(mapCol, colour, e.k), ms);
    const float* co[2] = {dcb.fImCorrHor.get(), dcb.fImCorrVer.get()};
    const float* spread[2] = {dcb.fImNotDirInd.get(), dcb.fImGradRatio.get()};
    double stored[2];
    for (int d = 0; d < 2; ++d) {
        double k[3];
        double a[3];
        for (int j = 0; j < 3; ++j) {
            k[j] = Unsquare(co[d][p * 3 + j]);
            a[j] = Unsquare(spread[d][p * 3 + j]);
        }
        stored[d] = MapScore(dcb, mapCol, colour, MapAgreement(mapCol, colour, k), a);
    }
    return candidate == 1 ? reference >= stored[0] : reference >= stored[1];
}

bool FixRow(const CDcbInterpolation& dcb, int32_t r, int32_t c)
{
    // The diamond reaches two pixels each way.
    return r >= 2 && r <= dcb.fDirHeight - 3 && c >= 2 && c <= dcb.fDirWidth - 3;
}

// Visits rows and columns 1 .. size - 2 in row order: visit(r, c, p, word).
template <class Visit>
void MapSweep(CDcbInterpolation& dcb, Visit visit)
{
    const int32_t w = dcb.fDirWidth;
    const int32_t h = dcb.fDirHeight;
    if (dcb.fImageDir == nullptr)
        return;
    for (int32_t r = 1; r <= h - 2; ++r) {
        for (int32_t c = 1; c <= w - 2; ++c) {
            const int64_t p = int64_t(r) * w + c;
            visit(r, c, p, dcb.fImageDir[p * 4 + 3]);
        }
    }
}

// The map test by rows where CandidateVectorWidth is 512. A row's pixels whose candidate
// differs from their code are known before any of them is settled: the proposals come from
// greens and the flip from the pixel's own code, which only its own visit changes. Their line
// spreads read colours and candidates, which the pass never writes, so they are computed for
// the whole row at once (spreads), its sites and green sites apart, as only the green sites
// need the colours' spreads. The pixels are then settled in row order, as the plain sweep
// does, since the green sites' vote reads the codes written before them.
template <class Settle>
void MapTestRows512(CDcbInterpolation& dcb, bool bc, bool spreads, int64_t& disagree, Settle& settle)
{
    uint16_t* image = dcb.fImageDir.get();
    const int32_t w = dcb.fDirWidth;
    const int32_t n = w - 2;
    if (n <= 0)
        return;
    std::vector<uint64_t> differ((size_t(n) + 63) / 64);
    std::vector<int64_t> listed[2];
    std::vector<double> values;
    Dcb::sMapSpreads out[2]{};
    if (spreads) {
        values.resize(size_t(n) * 8);
        for (int k = 0; k < 2; ++k) {
            listed[k].resize(size_t(n));
            for (int d = 0; d < 2; ++d) {
                out[k].differences[d] = values.data() + size_t(k * 4 + d) * size_t(n);
                out[k].colours[d] = values.data() + size_t(k * 4 + 2 + d) * size_t(n);
            }
        }
    }
    for (int32_t r = 1; r <= dcb.fDirHeight - 2; ++r) {
        const int64_t start = int64_t(r) * w + 1;
        if (bc) {
            // The flip never equals the code.
            for (size_t k = 0; k < differ.size(); ++k) {
                const int32_t left = n - int32_t(k * 64);
                differ[k] = left >= 64 ? ~uint64_t(0) : (uint64_t(1) << left) - 1;
            }
            disagree += n;
        } else {
            disagree += Dcb::MapProposals512(image, w, start, n, false, differ.data());
        }
        // The green sites of the row are the columns of its parity plus one.
        const int32_t greenParity = (r + 1) & 1;
        if (spreads) {
            int32_t count[2] = {0, 0};
            for (size_t k = 0; k < differ.size(); ++k) {
                for (uint64_t bits = differ[k]; bits != 0; bits &= bits - 1) {
                    const int32_t c = int32_t(k * 64) + __builtin_ctzll(bits) + 1;
                    const int green = (c & 1) == greenParity ? 1 : 0;
                    listed[green][size_t(count[green]++)] = start + c - 1;
                }
            }
            for (int k = 0; k < 2; ++k) {
                Dcb::MapLineSpreads512(image, dcb.fImHor.get(), dcb.fImVer.get(), w, listed[k].data(), count[k],
                                       k == 1, out[k]);
            }
        }
        int32_t next[2] = {0, 0};
        for (size_t k = 0; k < differ.size(); ++k) {
            for (uint64_t bits = differ[k]; bits != 0; bits &= bits - 1) {
                const int32_t c = int32_t(k * 64) + __builtin_ctzll(bits) + 1;
                const int64_t p = start + c - 1;
                const uint16_t word = image[p * 4 + 3];
                const int current = word != 0 ? 1 : 0;
                const int candidate = bc || word <= 1 ? 1 - current : Proposal(image, w, p);
                const int green = (c & 1) == greenParity ? 1 : 0;
                const int32_t i = next[green]++;
                settle(r, c, p, candidate, [&] {
                    const Dcb::sMapSpreads& s = out[green];
                    const sLineSpread cur{s.differences[current][i], green ? s.colours[current][i] : 0};
                    const sLineSpread other{s.differences[1 - current][i], green ? s.colours[1 - current][i] : 0};
                    return OtherSmoother(dcb, p, current, green == 1, cur, other);
                });
            }
        }
    }
}

}  // namespace

void Dcb::MapLineSpread(const CDcbInterpolation& dcb, int64_t p, int direction, bool colours, double& differences,
                        double& colourSpread)
{
    const sLineSpread s = LineSpread(dcb, p, direction, colours);
    differences = s.differences;
    colourSpread = s.colours;
}

void CDcbInterpolation::DoMapOrg(int32_t pass)
{
    int64_t changed = 0;
    uint16_t* image = fImageDir.get();
    if (image != nullptr && Dcb::CandidateVectorWidth() >= 512) {
        for (int32_t r = 1; r <= fDirHeight - 2; ++r)
            changed += Dcb::MapProposals512(image, fDirWidth, int64_t(r) * fDirWidth + 1, fDirWidth - 2, true, nullptr);
    } else {
        MapSweep(*this, [&](int32_t, int32_t, int64_t p, uint16_t word) {
            const int proposal = Proposal(image, fDirWidth, p);
            changed += proposal != word ? 1 : 0;
            image[p * 4 + 3] = uint16_t(proposal);
        });
    }
    if (fLogLevel > 3) {
        DebugTrace("DoMapOrg(%d) direction disagree=%d (%g pct) with inital direction", int(pass), int(changed),
                   Percent(changed, *this));
    }
}

void CDcbInterpolation::DoMapTest(int32_t pass, bool fix, int32_t mapCol, bool bc, bool sd)
{
    int64_t disagree = 0;
    int64_t kept = 0;
    int64_t written = 0;
    uint16_t* image = fImageDir.get();
    const bool statistics = fix && fImCorrHor != nullptr && fImCorrVer != nullptr;
    const bool candidates = fImHor != nullptr && fImVer != nullptr;
    // A pixel whose candidate differs from its code; smoother() runs the spread test.
    auto settle = [&](int32_t r, int32_t c, int64_t p, int candidate, auto&& smoother) {
        if (statistics && FixRow(*this, r, c)) {
            // A candidate the statistics accept is final; one they reject still gets the
            // spread test, or without it is written all the same.
            if (FixReevaluation(*this, r, c, mapCol, candidate)) {
                image[p * 4 + 3] = uint16_t(candidate);
                ++written;
                return;
            }
            ++kept;
        }
        if (sd && candidates && !smoother()) {
            ++kept;
            return;
        }
        image[p * 4 + 3] = uint16_t(candidate);
        ++written;
    };
    if (image != nullptr && Dcb::CandidateVectorWidth() >= 512) {
        MapTestRows512(*this, bc, sd && candidates, disagree, settle);
    } else {
        MapSweep(*this, [&](int32_t r, int32_t c, int64_t p, uint16_t word) {
            const int current = word != 0 ? 1 : 0;
            const int candidate = bc ? 1 - current : Proposal(image, fDirWidth, p);
            if (candidate == word)
                return;
            ++disagree;
            settle(r, c, p, candidate, [&] { return OtherLineSmoother(*this, r, c, current, true, false); });
        });
    }
    if (fLogLevel > 3 && fix) {
        DebugTrace("DoMapTest(%d) direction disagree=%d (%g pct) with inital direction keep=%d fix=%d Alpha=%g "
                   "Beta=%g mapCol=%d",
                   int(pass), int(disagree), Percent(disagree, *this), int(kept), int(written), fAlpha, fBeta,
                   int(mapCol));
    } else if (fLogLevel > 3) {
        DebugTrace("DoMapTest(%d) direction disagree=%d (%g pct) with inital direction keep=%d fix=%d", int(pass),
                   int(disagree), Percent(disagree, *this), int(kept), int(written));
    } else if (fLogLevel > 1 && fix) {
        DebugTrace("DoMapTest(%d) Alpha=%g Beta=%g mapCol=%d", int(pass), fAlpha, fBeta, int(mapCol));
    }
}

bool CDcbInterpolation::DoMapCovar(int32_t pass, bool fix, int32_t mapCol)
{
    if (fImCorrHor == nullptr) {
        DebugTrace("DoMapCovar(): imgHDiff NULL");
        return false;
    }
    int64_t disagree = 0;
    int64_t kept = 0;
    uint16_t* image = fImageDir.get();
    // The stored scores need both directions' co-statistics and spreads.
    const bool statistics = fix && fImCorrVer != nullptr && fImNotDirInd != nullptr && fImGradRatio != nullptr;
    MapSweep(*this, [&](int32_t r, int32_t c, int64_t p, uint16_t word) {
        const int candidate = Proposal(image, fDirWidth, p);
        if (candidate == word)
            return;
        ++disagree;
        if (statistics && FixRow(*this, r, c) && !CovarianceReevaluation(*this, r, c, mapCol, candidate)) {
            ++kept;
            return;
        }
        image[p * 4 + 3] = uint16_t(candidate);
    });
    if (fLogLevel > 3) {
        DebugTrace("DoMapCovar(%d) direction disagree=%d (%g pct) with inital direction fix=%d mapCol=%d", int(pass),
                   int(disagree), Percent(disagree, *this), int(kept), int(mapCol));
    } else if (fLogLevel > 1 && fix) {
        DebugTrace("DoMapCovar(%d) Alpha=%g Beta=%g MapCol", int(pass), fAlpha, fBeta);
    }
    return true;
}

void CDcbInterpolation::DoMap(int32_t pass, bool fix, int32_t mapCol)
{
    int64_t disagree = 0;
    int64_t rejected = 0;
    int64_t written = 0;
    uint16_t* image = fImageDir.get();
    const bool candidates = fImHor != nullptr && fImVer != nullptr;
    const bool wide = Dcb::CandidateVectorWidth() >= 512;
    // A pixel whose proposal differs from its code. No test reads a direction code, so the
    // pixels of a row may be settled in any order once its proposals are known.
    auto settle = [&](int32_t r, int32_t c, int64_t p, int current, int candidate) {
        if (fix && FixRow(*this, r, c)) {
            if (FixReevaluation(*this, r, c, mapCol, candidate))
                image[p * 4 + 3] = uint16_t(candidate);
            return;
        }
        if (fDecide == 3 && candidates) {
            if (!OtherLineSmoother(*this, r, c, current, false, wide)) {
                ++rejected;
                return;
            }
            ++written;
        }
        image[p * 4 + 3] = uint16_t(candidate);
    };
    const int32_t w = fDirWidth;
    if (image != nullptr && wide) {
        // Without a test every proposal is written; else the rows' differing pixels are
        // settled one by one.
        const bool tests = fix || (fDecide == 3 && candidates);
        std::vector<uint64_t> differ(size_t(std::max(w, int32_t(1)) + 63) / 64);
        for (int32_t r = 1; r <= fDirHeight - 2; ++r) {
            const int64_t start = int64_t(r) * w + 1;
            disagree += Dcb::MapProposals512(image, w, start, w - 2, !tests, tests ? differ.data() : nullptr);
            for (size_t k = 0; tests && k < differ.size(); ++k) {
                for (uint64_t bits = differ[k]; bits != 0; bits &= bits - 1) {
                    const int32_t c = int32_t(k * 64) + __builtin_ctzll(bits) + 1;
                    const int64_t p = start + c - 1;
                    settle(r, c, p, image[p * 4 + 3] != 0 ? 1 : 0, Proposal(image, w, p));
                }
            }
        }
    } else {
        MapSweep(*this, [&](int32_t r, int32_t c, int64_t p, uint16_t word) {
            const int candidate = Proposal(image, w, p);
            if (candidate == word)
                return;
            ++disagree;
            settle(r, c, p, word != 0 ? 1 : 0, candidate);
        });
    }
    if (fLogLevel > 3) {
        DebugTrace("DoMap(%d) direction disagree=%d (%g pct) with inital direction fix=%d fix2=%d Alpha=%g Beta=%g "
                   "mapCol=%d",
                   int(pass), int(disagree), Percent(disagree, *this), int(rejected), int(written), fAlpha, fBeta,
                   int(mapCol));
    } else if (fLogLevel > 1) {
        DebugTrace("DoMap(%d) Alpha=%g Beta=%g mapCol=%d", int(pass), fAlpha, fBeta, int(mapCol));
    }
}

// The directional candidates: full-colour images interpolated along rows (horizontal) or
// along columns (vertical) from the Bayer samples of fImageDir.
//
// Each candidate is described by two steps: "along", the direction it interpolates in (one
// column for the horizontal candidate, one row for the vertical one), and "across", the
// other one. The horizontal and vertical operations are the same code with the two swapped.
//
// The step operations sweep the image once per step. BuildCandidateHor and BuildCandidateVer
// make a whole candidate in one sweep over the rows instead, which keeps the rows they work
// on in the cache; for the plain colour rules they use whole-row kernels (with SSE2 blocks)
// that give the same bits as the per-site code of the steps, which stays the plain statement
// of each rule.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

struct sCandidateView {
    const uint16_t* dir;
    float* cand;
    int64_t width;
    int64_t along;   // pixel offset of the next pixel in the interpolation direction
    int64_t across;  // pixel offset of the next pixel in the other direction

    // The Bayer sample of a pixel whose colour the caller knows from the site's position.
    double S(int64_t p, int color) const { return dir[p * 4 + color]; }
    float& C(int64_t p, int channel) const { return cand[p * 3 + channel]; }
    double G(int64_t p) const { return cand[p * 3 + 1]; }
};

sCandidateView View(const CDcbInterpolation& dcb, float* cand, bool horizontal)
{
    const int64_t w = dcb.fDirWidth;
    return {dcb.fImageDir.get(), cand, w, horizontal ? 1 : w, horizontal ? w : 1};
}

// The red and blue sites of row r from column `first` to width - 1 - first; f gets the pixel
// and the site's colour (red on even rows, blue on odd ones).
template <class F>
void RedBlueRow(int32_t width, int32_t first, int32_t r, F&& f)
{
    const int color = CDcbInterpolation::ColorAt(r, r);
    for (int32_t c = first + ((r ^ first) & 1); c <= width - 1 - first; c += 2)
        f(int64_t(r) * width + c, color);
}

// The green sites of row r, columns 1 to width - 2; f gets the pixel and the colour of its
// row neighbours.
template <class F>
void GreenSitesRow(int32_t width, int32_t r, F&& f)
{
    const int rowColor = CDcbInterpolation::ColorAt(r, r);
    for (int32_t c = 1 + (r & 1); c <= width - 2; c += 2)
        f(int64_t(r) * width + c, rowColor);
}

// The greens of row r at its red and blue sites, columns 2 to width - 3 (the plain step also
// from `from` to `to` only).
void GreenStepRow(const sCandidateView& v, int32_t width, int32_t r, bool ratio, int32_t from = 2, int32_t to = -1)
{
    const int64_t a = v.along;
    if (!ratio) {
        // (S[p - a] + S[p + a]) / 2 of two 16-bit samples is already in range: truncating it
        // is the integer halving. Along a row the sample right of a site is the one left of
        // the next site, so it is read once.
        const uint16_t* greens = v.dir + int64_t(r) * v.width * 4 + 1;
        float* out = v.cand + int64_t(r) * v.width * 3 + 1;
        const int32_t first = std::max(from, 2) + ((std::max(from, 2) ^ r) & 1);
        const int32_t last = to < 0 ? width - 3 : std::min(to, width - 3);
        if (a == 1) {
            uint32_t left = greens[(first - 1) * 4];
            for (int32_t c = first; c <= last; c += 2) {
                const uint32_t right = greens[(c + 1) * 4];
                out[c * 3] = float((left + right) >> 1);
                left = right;
            }
        } else {
            const uint16_t* above = greens - a * 4;
            const uint16_t* below = greens + a * 4;
            for (int32_t c = first; c <= last; c += 2)
                out[c * 3] = float((uint32_t(above[c * 4]) + below[c * 4]) >> 1);
        }
        return;
    }
    RedBlueRow(width, 2, r, [&](int64_t p, int k) {
        const double mean = (v.S(p - a, 1) + v.S(p + a, 1)) / 2;
        const double s = v.S(p, k);
        const double m = std::max(1.0, (v.S(p - 2 * a, k) + v.S(p + 2 * a, k) + s) / 3);
        v.C(p, 1) = Dcb::ToCandidate(s * mean / m);
    });
}

bool GreensApply(const CDcbInterpolation& dcb) { return dcb.fDirHeight >= 5 && dcb.fDirWidth >= 5; }
bool ColoursApply(const CDcbInterpolation& dcb) { return dcb.fDirHeight >= 3 && dcb.fDirWidth >= 3; }

void InterpolateGreen(const CDcbInterpolation& dcb, float* cand, bool horizontal, bool ratio)
{
    if (dcb.fImageDir == nullptr || cand == nullptr || !GreensApply(dcb))
        return;
    const sCandidateView v = View(dcb, cand, horizontal);
    for (int32_t r = 2; r <= dcb.fDirHeight - 3; ++r)
        GreenStepRow(v, dcb.fDirWidth, r, ratio);
}

// The opposite colour d at a red or blue site from the lines on both sides of the site line
// ("DcbMultColor" 3: similarity-weighted colour ratios).
double OppositeBySimilarity(const sCandidateView& v, int64_t p, int d, double compareFactor)
{
    const int64_t a = v.along;
    const double site[3] = {v.S(p - a, 1), v.G(p), v.S(p + a, 1)};
    const double siteMean = (site[0] + site[1] + site[2]) / 3;
    double weighted = 0;
    double f = 0;
    for (int64_t side : {-v.across, v.across}) {
        const int64_t q = p + side;
        const double line[3] = {v.G(q - a), v.S(q, 1), v.G(q + a)};
        double squares = 0;
        for (int i = 0; i < 3; ++i)
            squares += (site[i] - line[i]) * (site[i] - line[i]);
        const double similarity =
            std::max(0.0, 1 - compareFactor * std::sqrt(squares / 3) / std::max(1.0, siteMean));
        const double lineMean = (line[0] + line[1] + line[2]) / 3;
        const double ratio = (v.S(q - a, d) + v.S(q + a, d)) / (2 * lineMean);
        weighted += similarity * ratio;
        f += similarity;
    }
    f = std::max(0.0, f);
    return v.G(p) * (weighted / std::max(1.0, f) + std::max(0.0, 1 - f));
}

// The opposite colour d at a red or blue site from moderated colour ratios of the two sides
// ("DcbMultColor" 4), each side weighted by how well its line sum matches the site line's.
double OppositeByModeratedRatio(const sCandidateView& v, int64_t p, int d, double m)
{
    const int64_t a = v.along;
    const int64_t x = v.across;
    const double sSite = m + 2 * v.G(p) + v.S(p - a, 1) + v.S(p + a, 1);
    auto sideSum = [&](int64_t q) { return m + 2 * v.S(q, 1) + v.G(q - a) + v.G(q + a); };
    const double eUp = (m + v.G(p) + std::fabs(sSite - sideSum(p - x))) / sSite;
    const double eDown = (m + v.G(p) + std::fabs(sSite - sideSum(p + x))) / sSite;
    const double w = eUp + eDown > 0 ? 1 - eUp / (eUp + eDown) : 0.5;
    auto r = [&](int64_t i) { return (v.S(i, d) + m) / (v.G(i) + m); };
    return v.G(p) * (w * (r(p - x - a) + r(p - x + a)) / 2 + (1 - w) * (r(p + x - a) + r(p + x + a)) / 2);
}

// One row of a colour sweep: the red and blue sites of row r and the green sites of row
// r - kLag, each where it lies in rows 1 to height - 2.
template <class Colour>
void ColourSweepRow(const Colour& colour, int32_t height, int32_t r)
{
    if (r <= height - 2)
        colour.RedBlue(r);
    if (r - Colour::kLag >= 1)
        colour.Green(r - Colour::kLag);
}

// The colour step of one candidate, row by row. RedBlue(r) fills the red and blue sites of a
// row, Green(r) its green sites; a row's green sites may be done only after the red and blue
// sites kLag rows further down, since they can read what those wrote around them.
//
// The colour rule is a template argument (0 for the additive rule of every value without one
// of its own), so that the per-site choice folds away.
template <int mult>
struct sPlainColour {
    // The green sites read only samples and greens, so they need no lag.
    static constexpr int32_t kLag = 0;
    static constexpr bool kCopiesRow = false;

    sCandidateView v;
    int32_t width;
    bool horizontal;
    double m;
    double compareFactor;

    void Sweep(int32_t r, int32_t height) const { ColourSweepRow(*this, height, r); }

    void RedBlue(int32_t row) const
    {
        const int64_t w = v.width;
        RedBlueRow(width, 1, row, [&](int64_t p, int k) {
            const int d = 2 - k;
            double value;
            if (mult == 3) {
                value = OppositeBySimilarity(v, p, d, compareFactor);
            } else if (mult == 4) {
                value = OppositeByModeratedRatio(v, p, d, m);
            } else {
                const int64_t diag[4] = {p - w - 1, p - w + 1, p + w - 1, p + w + 1};
                double sum = 4 * v.G(p);
                for (int64_t q : diag)
                    sum += v.S(q, d) - v.G(q);
                value = sum / 4;
            }
            v.C(p, d) = Dcb::ToCandidate(value);
        });
    }

    void Green(int32_t row) const
    {
        const int64_t a = v.along;
        const int64_t x = v.across;
        GreenSitesRow(width, row, [&](int64_t p, int rowColor) {
            // Row neighbours carry rowColor, column neighbours the opposite colour.
            const int alongColor = horizontal ? rowColor : 2 - rowColor;
            const int acrossColor = 2 - alongColor;
            const double g = v.S(p, 1);
            double alongValue = (v.S(p - a, alongColor) + v.S(p + a, alongColor)) / 2;
            double acrossValue;
            const double sUp = v.S(p - x, acrossColor);
            const double sDown = v.S(p + x, acrossColor);
            const double gUp = v.G(p - x);
            const double gDown = v.G(p + x);
            const double additive = (2 * g - gUp - gDown + sUp + sDown) / 2;
            if (mult == 1) {
                const double ratio = g * ((sUp + 1) / (gUp + 1) + (sDown + 1) / (gDown + 1)) / 2;
                acrossValue = std::fabs(g - additive) > std::fabs(g - ratio) ? ratio : additive;
            } else if (mult == 2) {
                acrossValue = g * (sUp + sDown) / std::max(1.0, gUp + gDown);
            } else if (mult == 3 || mult == 4) {
                // Colour ratios of the neighbours: the across pair weighted by how close each
                // neighbour's green is to the site's, the along pair averaged; 4 moderates
                // every ratio by m.
                const double mod = mult == 4 ? m : 1;
                auto r = [&](int64_t i, int color) { return (v.S(i, color) + mod) / (v.G(i) + mod); };
                const double eUp = std::fabs(g - gUp) + 1;
                const double eDown = std::fabs(g - gDown) + 1;
                const double wUp = 1 - eUp / (eUp + eDown);
                acrossValue = g * (wUp * r(p - x, acrossColor) + (1 - wUp) * r(p + x, acrossColor));
                alongValue = g * (r(p - a, alongColor) + r(p + a, alongColor)) / 2;
            } else {
                acrossValue = additive;
            }
            v.C(p, alongColor) = Dcb::ToCandidate(alongValue);
            v.C(p, acrossColor) = Dcb::ToCandidate(acrossValue);
        });
    }
};

struct sSmoothColour {
    // A green site reads the first step's values of its along neighbours, one row further
    // down for the vertical candidate.
    static constexpr int32_t kLag = 1;
    static constexpr bool kCopiesRow = false;

    sCandidateView v;
    int32_t width;
    bool horizontal;
    double n;

    void Sweep(int32_t r, int32_t height) const { ColourSweepRow(*this, height, r); }

    void RedBlue(int32_t row) const
    {
        const int64_t a = v.along;
        const int64_t x = v.across;
        RedBlueRow(width, 1, row, [&](int64_t p, int k) {
            const int d = 2 - k;
            auto sideRatio = [&](int64_t q) {
                return (3 * (v.S(q - a, d) + v.S(q + a, d)) + n) / (2 * (v.G(q - a) + v.G(q + a) + v.S(q, 1)) + n);
            };
            const double u = sideRatio(p - x);
            const double l = sideRatio(p + x);
            const double gUp = v.S(p - x, 1);
            const double gDown = v.S(p + x, 1);
            double t = 0.5;
            if (gDown != gUp)
                t = std::clamp((v.G(p) - gUp) / (gDown - gUp), 0.0, 1.0);
            v.C(p, d) = Dcb::ToCandidate((l * t + u * (1 - t)) * v.G(p));
        });
    }

    void Green(int32_t row) const
    {
        const int64_t a = v.along;
        GreenSitesRow(width, row, [&](int64_t p, int rowColor) {
            const int alongColor = horizontal ? rowColor : 2 - rowColor;
            const int acrossColor = 2 - alongColor;
            const double g = v.S(p, 1);
            const double greens = 2 * (v.G(p - a) + v.G(p + a) + g) + n;
            const double alongValue = g * (3 * (v.S(p - a, alongColor) + v.S(p + a, alongColor)) + n) / greens;
            // The across colour comes from the values the first step left at the along
            // neighbours.
            const double acrossValue =
                g * (3 * (double(v.C(p - a, acrossColor)) + double(v.C(p + a, acrossColor))) + n) / greens;
            v.C(p, alongColor) = Dcb::ToCandidate(alongValue);
            v.C(p, acrossColor) = Dcb::ToCandidate(acrossValue);
        });
    }
};

// The plain colour step of whole rows for every "DcbMultColor" value that uses the additive
// rule at red and blue sites, with the same arithmetic in the same order as sPlainColour.
// Walking a row from left to right, the samples and greens a site reads are mostly those its
// neighbour read: each column's values are loaded once and handed on. The step writes only
// the opposite colours and the along and across colours of its sites, never a green nor a
// Bayer channel, so the values kept stay what is in memory. It also copies the row's Bayer
// samples, which it holds anyway, into their own channels.
template <int mult, bool horizontal>
struct sPlainColourRows {
    static constexpr int32_t kLag = 0;
    static constexpr bool kCopiesRow = true;

    sCandidateView v;
    int32_t width;
    bool vector;  // the SSE2 blocks (same results), unless the program-wide switch is off
    bool rows512;  // the AVX-512 rows for the middle of the rows (same results)

    // A column whose pixels in the rows above and below are sites of the opposite colour d
    // (the green-site columns of the row): their samples and greens.
    struct sAcross {
        double up, gUp, down, gDown;
    };
    // A red or blue site of the row: its own sample and its green.
    struct sSite {
        double s, g;
    };

    static double Across(double g, double sUp, double gUp, double sDown, double gDown)
    {
        const double additive = (2 * g - gUp - gDown + sUp + sDown) / 2;
        if (mult == 1) {
#if defined(__SSE2__)
            // Both ratios in one division: each lane is rounded as the scalar one is.
            const __m128d q = _mm_div_pd(_mm_set_pd(sDown + 1, sUp + 1), _mm_set_pd(gDown + 1, gUp + 1));
            const double sum = _mm_cvtsd_f64(q) + _mm_cvtsd_f64(_mm_unpackhi_pd(q, q));
#else
            const double sum = (sUp + 1) / (gUp + 1) + (sDown + 1) / (gDown + 1);
#endif
            const double ratio = g * sum / 2;
            return std::fabs(g - additive) > std::fabs(g - ratio) ? ratio : additive;
        }
        if (mult == 2)
            return g * (sUp + sDown) / std::max(1.0, gUp + gDown);
        return additive;
    }

#if defined(__SSE2__)
    // Red or blue sites and the green sites after them, one site in each lane, every
    // operation the scalar one in the same order. left and centre come in as the across
    // column c - 1 and the site c and go out as those of the column where the scalar loop
    // goes on, which is returned.
    int32_t Blocks(int32_t r, int32_t height, int32_t c, sAcross& left, sSite& centre) const
    {
        const int64_t w = v.width;
        const int k = CDcbInterpolation::ColorAt(r, r);
        const int d = 2 - k;
        const uint16_t* s = v.dir + int64_t(r) * w * 4;
        const uint16_t* sAbove = s - w * 4;
        const uint16_t* sBelow = s + w * 4;
        float* out = v.cand + int64_t(r) * w * 3;
        const float* gAbove = out - w * 3;
        const float* gBelow = out + w * 3;
        struct sAcrossLanes {
            __m128d up, gUp, down, gDown;
        };
        struct sSiteLanes {
            __m128d s, g;
        };
        // Lane 0 walks the first half of the columns from c, lane 1 the second half from
        // c + span, so that each lane hands its values on to its own next site. n steps of
        // one red or blue and one green site each: the last green site of lane 1 is
        // c + 4n - 1 <= width - 2.
        const int32_t n = (width - 1 - c) / 4;
        if (n <= 0)
            return c;
        const int32_t span = 2 * n;
        // Lane 1's element is lane 0's plus one of two offsets, which keeps the pointers few.
        const int64_t samplesApart = int64_t(span) * 4;
        const int64_t valuesApart = int64_t(span) * 3;
        auto pair = [](double lo, double hi) { return _mm_set_pd(hi, lo); };
        auto samples = [&](const uint16_t* p) { return pair(p[0], p[samplesApart]); };
        auto values = [&](const float* p) { return pair(p[0], p[valuesApart]); };
        auto across = [&](int32_t a) {
            return sAcrossLanes{samples(sAbove + a * 4 + d), values(gAbove + a * 3 + 1), samples(sBelow + a * 4 + d),
                                values(gBelow + a * 3 + 1)};
        };
        auto sites = [&](int32_t a) { return sSiteLanes{samples(s + a * 4 + k), values(out + a * 3 + 1)}; };
        const __m128d zero = _mm_setzero_pd();
        const __m128d top = _mm_set1_pd(65535);
        const __m128d half = _mm_set1_pd(0.5);
        const __m128d one = _mm_set1_pd(1);
        const __m128d sign = _mm_set1_pd(-0.0);  // std::fabs clears the sign bit
        // Dcb::ToCandidate of both lanes, stored at element e of the pixels a and a + span.
        auto store = [&](__m128d x, int32_t a, int e) {
            const __m128d positive = _mm_and_pd(_mm_cmpgt_pd(x, zero), x);
            const __m128 f = _mm_cvtepi32_ps(_mm_cvttpd_epi32(_mm_min_pd(positive, top)));
            _mm_store_ss(out + a * 3 + e, f);
            _mm_store_ss(out + a * 3 + e + valuesApart, _mm_shuffle_ps(f, f, 1));
        };
        // The same for a value known to lie in 0..65535 (a mean of two samples): only the
        // truncation is left.
        auto storeInRange = [&](__m128d x, int32_t a, int e) {
            const __m128 f = _mm_cvtepi32_ps(_mm_cvttpd_epi32(x));
            _mm_store_ss(out + a * 3 + e, f);
            _mm_store_ss(out + a * 3 + e + valuesApart, _mm_shuffle_ps(f, f, 1));
        };
        auto copy = [&](__m128d x, int32_t a, int e) {
            const __m128 f = _mm_cvtpd_ps(x);
            _mm_store_ss(out + a * 3 + e, f);
            _mm_store_ss(out + a * 3 + e + valuesApart, _mm_shuffle_ps(f, f, 1));
        };
        auto acrossValue = [&](__m128d g, __m128d sUp, __m128d gUp, __m128d sDown, __m128d gDown) {
            const __m128d additive = _mm_mul_pd(
                _mm_add_pd(_mm_add_pd(_mm_sub_pd(_mm_sub_pd(_mm_add_pd(g, g), gUp), gDown), sUp), sDown), half);
            if (mult == 1) {
                const __m128d sum = _mm_add_pd(_mm_div_pd(_mm_add_pd(sUp, one), _mm_add_pd(gUp, one)),
                                               _mm_div_pd(_mm_add_pd(sDown, one), _mm_add_pd(gDown, one)));
                const __m128d ratio = _mm_mul_pd(_mm_mul_pd(g, sum), half);
                const __m128d useRatio = _mm_cmpgt_pd(_mm_andnot_pd(sign, _mm_sub_pd(g, additive)),
                                                      _mm_andnot_pd(sign, _mm_sub_pd(g, ratio)));
                return _mm_or_pd(_mm_and_pd(useRatio, ratio), _mm_andnot_pd(useRatio, additive));
            }
            if (mult == 2)
                return _mm_div_pd(_mm_mul_pd(g, _mm_add_pd(sUp, sDown)), _mm_max_pd(_mm_add_pd(gUp, gDown), one));
            return additive;
        };
        sAcrossLanes l{pair(left.up, sAbove[(c + span - 1) * 4 + d]), pair(left.gUp, gAbove[(c + span - 1) * 3 + 1]),
                       pair(left.down, sBelow[(c + span - 1) * 4 + d]), pair(left.gDown, gBelow[(c + span - 1) * 3 + 1])};
        sSiteLanes here{pair(centre.s, s[(c + span) * 4 + k]), pair(centre.g, out[(c + span) * 3 + 1])};
        // The rows the next green steps touch first: candidate row r + 2 and samples row
        // r + 3, fetched into the second-level cache while this row computes (the three rows
        // the step works on fill the first level). Only rows of the image are named.
        const bool ahead = r + 3 < height;
        const char* candAhead = reinterpret_cast<const char*>(out + 2 * w * 3);
        const char* dirAhead = reinterpret_cast<const char*>(s + 3 * w * 4);
        const int32_t end = c + span;
        for (int32_t x = c; x < end; x += 2) {
            if (ahead) {
                // A step moves 24 candidate and 16 sample bytes a lane, less than a line:
                // fetching the candidate on one step and the samples on the next keeps ahead
                // of both with half the requests.
                const bool candidateStep = ((x - c) & 2) == 0;
                const char* base = candidateStep ? candAhead : dirAhead;
                const int32_t bytes = candidateStep ? 12 : 8;
                _mm_prefetch(base + x * bytes + 512, _MM_HINT_T1);
                _mm_prefetch(base + (x + span) * bytes + 512, _MM_HINT_T1);
            }
            const sAcrossLanes rt = across(x + 1);
            const sSiteLanes next = sites(x + 2);
            // The diagonals in sPlainColour's order: upper left, upper right, lower left,
            // lower right.
            __m128d sum = _mm_mul_pd(_mm_set1_pd(4), here.g);
            sum = _mm_add_pd(sum, _mm_sub_pd(l.up, l.gUp));
            sum = _mm_add_pd(sum, _mm_sub_pd(rt.up, rt.gUp));
            sum = _mm_add_pd(sum, _mm_sub_pd(l.down, l.gDown));
            sum = _mm_add_pd(sum, _mm_sub_pd(rt.down, rt.gDown));
            store(_mm_mul_pd(sum, _mm_set1_pd(0.25)), x, d);
            copy(here.s, x, k);
            const __m128d g = samples(s + (x + 1) * 4 + 1);
            copy(g, x + 1, 1);
            if (horizontal) {
                storeInRange(_mm_mul_pd(_mm_add_pd(here.s, next.s), half), x + 1, k);
                store(acrossValue(g, rt.up, rt.gUp, rt.down, rt.gDown), x + 1, d);
            } else {
                storeInRange(_mm_mul_pd(_mm_add_pd(rt.up, rt.down), half), x + 1, d);
                store(acrossValue(g, here.s, here.g, next.s, next.g), x + 1, k);
            }
            l = rt;
            here = next;
        }
        // The scalar steps go on after lane 1's last site.
        auto high = [](__m128d x) { return _mm_cvtsd_f64(_mm_unpackhi_pd(x, x)); };
        left = sAcross{high(l.up), high(l.gUp), high(l.down), high(l.gDown)};
        centre = sSite{high(here.s), high(here.g)};
        c += 2 * span;
        return c;
    }
#endif

    void Sweep(int32_t r, int32_t height) const
    {
        Columns(r, height, 1, width - 2, vector);
        CopyEnds(r);
    }

    // The sites of row r from column `from` to `to` (1 <= from, to <= width - 2), with the
    // SSE2 blocks when blocks is set and `to` is width - 2.
    void Columns(int32_t r, [[maybe_unused]] int32_t height, int32_t from, int32_t to,
                 [[maybe_unused]] bool blocks) const
    {
        const int64_t w = v.width;
        const int k = CDcbInterpolation::ColorAt(r, r);
        const int d = 2 - k;
        const uint16_t* s = v.dir + int64_t(r) * w * 4;
        const uint16_t* sAbove = s - w * 4;
        const uint16_t* sBelow = s + w * 4;
        float* out = v.cand + int64_t(r) * w * 3;
        const float* gAbove = out - w * 3;
        const float* gBelow = out + w * 3;
        auto across = [&](int32_t c) {
            return sAcross{double(sAbove[c * 4 + d]), double(gAbove[c * 3 + 1]), double(sBelow[c * 4 + d]),
                           double(gBelow[c * 3 + 1])};
        };
        auto site = [&](int32_t c) { return sSite{double(s[c * 4 + k]), double(out[c * 3 + 1])}; };
        auto green = [&](int32_t c, const sAcross& a, const sSite& left, const sSite& right) {
            const double g = s[c * 4 + 1];
            out[c * 3 + 1] = float(g);
            if (horizontal) {
                out[c * 3 + k] = Dcb::ToCandidate((left.s + right.s) / 2);
                out[c * 3 + d] = Dcb::ToCandidate(Across(g, a.up, a.gUp, a.down, a.gDown));
            } else {
                out[c * 3 + d] = Dcb::ToCandidate((a.up + a.down) / 2);
                out[c * 3 + k] = Dcb::ToCandidate(Across(g, left.s, left.g, right.s, right.g));
            }
        };
        // A green site first takes its neighbours from both sides; the walk starts at the
        // red or blue site after it.
        int32_t c = from;
        if (CDcbInterpolation::ColorAt(r, c) == 1) {
            green(c, across(c), site(c - 1), site(c + 1));
            ++c;
        }
        if (c > to)
            return;
        sAcross left = across(c - 1);
        sSite centre = site(c);
#if defined(__SSE2__)
        if (blocks && to == width - 2)
            c = Blocks(r, height, c, left, centre);
#endif
        for (; c <= to; c += 2) {
            const sAcross right = across(c + 1);
            double sum = 4 * centre.g;
            sum += (left.up - left.gUp);
            sum += (right.up - right.gUp);
            sum += (left.down - left.gDown);
            sum += (right.down - right.gDown);
            out[c * 3 + d] = Dcb::ToCandidate(sum / 4);
            out[c * 3 + k] = float(centre.s);
            if (c + 1 > to)
                break;
            const sSite next = site(c + 2);
            green(c + 1, right, centre, next);
            left = right;
            centre = next;
        }
    }

    // The end columns are no sites of the step: only their samples are copied.
    void CopyEnds(int32_t r) const
    {
        const uint16_t* s = v.dir + int64_t(r) * v.width * 4;
        float* out = v.cand + int64_t(r) * v.width * 3;
        for (int32_t end : {0, width - 1}) {
            const int color = CDcbInterpolation::ColorAt(r, end);
            out[end * 3 + color] = s[end * 4 + color];
        }
    }
};

// Calls f with the colour step the settings choose for one candidate: the smooth variant
// (bit 1 of "DcbIniInt") or the plain one with the rule of "DcbMultColor". With rowKernels,
// the plain rules with the additive step at red and blue sites come as whole-row kernels.
template <class F>
void WithColourStep(const CDcbInterpolation& dcb, float* cand, bool horizontal, bool smooth, bool rowKernels, F&& f)
{
    const sCandidateView v = View(dcb, cand, horizontal);
    const int32_t w = dcb.fDirWidth;
    if (smooth) {
        f(sSmoothColour{v, w, horizontal, dcb.fNoiseScale});
        return;
    }
    const int mult = dcb.fMultColor;
    if (rowKernels && mult != 3 && mult != 4) {
        const int rule = mult == 1 || mult == 2 ? mult : 0;
        const int width = Dcb::CandidateVectorWidth();
        const bool vector = width >= 128;
        const bool rows512 = width >= 512;
        switch (rule * 2 + (horizontal ? 1 : 0)) {
        case 0: f(sPlainColourRows<0, false>{v, w, vector, rows512}); break;
        case 1: f(sPlainColourRows<0, true>{v, w, vector, rows512}); break;
        case 2: f(sPlainColourRows<1, false>{v, w, vector, rows512}); break;
        case 3: f(sPlainColourRows<1, true>{v, w, vector, rows512}); break;
        case 4: f(sPlainColourRows<2, false>{v, w, vector, rows512}); break;
        default: f(sPlainColourRows<2, true>{v, w, vector, rows512}); break;
        }
        return;
    }
    const double m = dcb.fMaxMultColor4moderator;
    const double compare = dcb.fCompareDiffFactor;
    switch (mult) {
    case 1: f(sPlainColour<1>{v, w, horizontal, m, compare}); break;
    case 2: f(sPlainColour<2>{v, w, horizontal, m, compare}); break;
    case 3: f(sPlainColour<3>{v, w, horizontal, m, compare}); break;
    case 4: f(sPlainColour<4>{v, w, horizontal, m, compare}); break;
    default: f(sPlainColour<0>{v, w, horizontal, m, compare}); break;
    }
}

// Both colour steps over rows 1 to height - 2 in one sweep, the green sites of a row
// following the red and blue sites kLag rows further down.
template <class Colour>
void ColourSweep(const Colour& colour, int32_t height)
{
    for (int32_t r = 1; r <= height - 2 + Colour::kLag; ++r)
        colour.Sweep(r, height);
}

void InterpolateColor(const CDcbInterpolation& dcb, float* cand, bool horizontal, bool smooth)
{
    if (dcb.fImageDir == nullptr || cand == nullptr || !ColoursApply(dcb))
        return;
    WithColourStep(dcb, cand, horizontal, smooth, false,
                   [&](const auto& colour) { ColourSweep(colour, dcb.fDirHeight); });
}

// The Bayer sample of every pixel of row r into its own channel.
void CopyBayerRow(const uint16_t* dir, float* cand, int32_t width, int32_t r)
{
    const int64_t row = int64_t(r) * width;
    const uint16_t* s = dir + row * 4;
    float* d = cand + row * 3;
    // The row alternates two colours: red and green on even rows, green and blue on odd ones.
    const int even = CDcbInterpolation::ColorAt(r, 0);
    const int odd = CDcbInterpolation::ColorAt(r, 1);
    int32_t c = 0;
    for (; c + 1 < width; c += 2) {
        d[c * 3 + even] = s[c * 4 + even];
        d[c * 3 + 3 + odd] = s[c * 4 + 4 + odd];
    }
    if (c < width)
        d[c * 3 + even] = s[c * 4 + even];
}

// One candidate in one sweep over the rows, with the results of green, colour and copy run
// one after the other: each row gets its greens, then the colour step of the row above
// (which reads the greens of the rows on both sides) and the Bayer copy follow as soon as
// the rows they read are done, so every row is brought into the cache about once. No step
// reads a channel that the Bayer copy writes, so copying a row early changes nothing.
template <class Colour>
void BuildRows(const CDcbInterpolation& dcb, const sCandidateView& v, bool ratio, const Colour* colour)
{
    const int32_t w = dcb.fDirWidth;
    const int32_t h = dcb.fDirHeight;
    const bool greens = GreensApply(dcb);
    const int32_t lag = Colour::kLag;
    for (int32_t r = 0; r <= h + lag; ++r) {
        if (greens && r >= 2 && r <= h - 3)
            GreenStepRow(v, w, r, ratio);
        const int32_t colourRow = r - 1;
        if (colour != nullptr && colourRow >= 1 && colourRow <= h - 2 + lag)
            colour->Sweep(colourRow, h);
        const int32_t lastRow = colourRow - lag;
        const bool copied = Colour::kCopiesRow && colour != nullptr && lastRow >= 1 && lastRow <= h - 2;
        if (!copied && lastRow >= 0 && lastRow < h)
            CopyBayerRow(dcb.fImageDir.get(), v.cand, w, lastRow);
    }
}

// The image rows of the AVX-512 rows, split by site: a ring of four (a colour row reads the
// rows above and below it, and the next row is split ahead for the vertical greens).
class CSiteRows {
public:
    explicit CSiteRows(int32_t width)
        : fStride(int64_t(width) / 2 + 1 + kBefore + kAfter),
          fInts(std::make_unique<int32_t[]>(size_t(fStride) * 3 * kRows)),
          fRatios(std::make_unique<double[]>(size_t(fStride) * kRows))
    {
    }

    Dcb::sSiteRow At(int32_t r) const
    {
        int32_t* ints = fInts.get() + (r & (kRows - 1)) * fStride * 3 + kBefore;
        return {ints, ints + fStride, ints + 2 * fStride, fRatios.get() + (r & (kRows - 1)) * fStride + kBefore};
    }

private:
    static constexpr int32_t kRows = 4;
    static constexpr int64_t kBefore = 16;
    static constexpr int64_t kAfter = 48;
    int64_t fStride;
    std::unique_ptr<int32_t[]> fInts;
    std::unique_ptr<double[]> fRatios;
};

// The greens the scalar code of the row ends reads, in this row and the rows on both sides:
// the AVX-512 middle starts at column 3 to 18 (where its stores meet a cache line) and ends
// 0 to 31 columns before column width - 3, and the scalar code reads one column into it. So
// only the greens of columns 2 to kLeftGreens and from width - 1 - kRightGreens on go to
// the candidate before the middle is streamed over them.
constexpr int32_t kLeftGreens = 19;
constexpr int32_t kRightGreens = 35;

// One plain candidate whose middle columns come from the AVX-512 rows: each row is split by
// site once, its greens and ratios made, and the middle of each colour row written whole, in
// full cache lines that are streamed past the caches, so that no line of the candidate is
// read before it is written. The greens of the row ends still go to the candidate first, for
// the scalar code of the row ends; rows 0 to 2 and the last three are wholly the scalar
// code's. Needs a width of at least 64 and a height of at least 8 (every middle row then
// has one block).
template <int mult, bool horizontal>
void BuildRowsStreamed(const CDcbInterpolation& dcb, const sCandidateView& v,
                       const sPlainColourRows<mult, horizontal>& colour)
{
    const int32_t w = dcb.fDirWidth;
    const int32_t h = dcb.fDirHeight;
    const uint16_t* dir = dcb.fImageDir.get();
    const CSiteRows rows(w);
    const int32_t sites = w / 2 + 1;
    for (int32_t r = 0; r <= h; ++r) {
        if (r + 1 < h)
            Dcb::SplitRow512(dir + int64_t(r + 1) * w * 4, w, r + 1, rows.At(r + 1));
        if (r >= 2 && r <= h - 3) {
            Dcb::SiteGreens512(rows.At(r - 1), rows.At(r), rows.At(r + 1), r, horizontal, mult == 1, sites);
            if (r <= 3 || r >= h - 4) {
                GreenStepRow(v, w, r, false);
            } else {
                GreenStepRow(v, w, r, false, 2, kLeftGreens);
                GreenStepRow(v, w, r, false, w - 1 - kRightGreens, w - 3);
            }
        }
        const int32_t cr = r - 1;
        if (cr >= 3 && cr <= h - 4) {
            float* out = v.cand + int64_t(cr) * w * 3;
            int32_t first = 3;
            while ((reinterpret_cast<uintptr_t>(out + first * 3) & 63) != 0)
                ++first;
            const int32_t blocks = (w - 3 - first) / 32;
            const int32_t end = first + 32 * blocks;
            colour.Columns(cr, h, 1, first - 1, false);
            // The next row to split is cr + 3.
            const uint16_t* ahead = cr + 3 < h ? dir + (int64_t(cr + 3) * w + first) * 4 : nullptr;
            Dcb::ColourRows512(rows.At(cr - 1), rows.At(cr), rows.At(cr + 1), cr, first, blocks, horizontal, mult,
                               out + first * 3, ahead);
            colour.Columns(cr, h, end, w - 2, false);
            colour.CopyEnds(cr);
        } else if (cr >= 1 && cr <= h - 2) {
            colour.Sweep(cr, h);
        } else if (cr == 0 || cr == h - 1) {
            CopyBayerRow(dir, v.cand, w, cr);
        }
    }
    Dcb::StreamFence();
}

template <class Colour>
bool BuildStreamed(const CDcbInterpolation& dcb, const sCandidateView& v, bool ratio, const Colour& colour)
{
    if constexpr (requires { colour.rows512; }) {
        if (colour.rows512 && !ratio && dcb.fDirWidth >= 64 && dcb.fDirHeight >= 8) {
            BuildRowsStreamed(dcb, v, colour);
            return true;
        }
    }
    return false;
}

void BuildCandidate(const CDcbInterpolation& dcb, float* cand, bool horizontal)
{
    if (dcb.fImageDir == nullptr || cand == nullptr)
        return;
    const bool ratio = (dcb.fIniInt & 1) != 0;
    const bool smooth = (dcb.fIniInt & 2) != 0;
    const sCandidateView v = View(dcb, cand, horizontal);
    WithColourStep(dcb, cand, horizontal, smooth, true, [&](const auto& colour) {
        if (!BuildStreamed(dcb, v, ratio, colour))
            BuildRows(dcb, v, ratio, ColoursApply(dcb) ? &colour : nullptr);
    });
}

}  // namespace

void CDcbInterpolation::InterpolateGreenHor(float* cand) { InterpolateGreen(*this, cand, true, false); }

void CDcbInterpolation::InterpolateGreenHorRatio(float* cand) { InterpolateGreen(*this, cand, true, true); }

void CDcbInterpolation::InterpolateGreenVer(float* cand) { InterpolateGreen(*this, cand, false, false); }

void CDcbInterpolation::InterpolateGreenVerRatio(float* cand) { InterpolateGreen(*this, cand, false, true); }

void CDcbInterpolation::InterpolateColorHor(float* cand) { InterpolateColor(*this, cand, true, false); }

void CDcbInterpolation::InterpolateColorHorSmooth(float* cand) { InterpolateColor(*this, cand, true, true); }

void CDcbInterpolation::InterpolateColorVer(float* cand) { InterpolateColor(*this, cand, false, false); }

void CDcbInterpolation::InterpolateColorVerSmooth(float* cand) { InterpolateColor(*this, cand, false, true); }

void CDcbInterpolation::CopyBayerSamples(float* cand)
{
    if (fImageDir == nullptr || cand == nullptr)
        return;
    for (int32_t r = 0; r < fDirHeight; ++r)
        CopyBayerRow(fImageDir.get(), cand, fDirWidth, r);
}

void CDcbInterpolation::BuildCandidateHor(float* cand) { BuildCandidate(*this, cand, true); }

void CDcbInterpolation::BuildCandidateVer(float* cand) { BuildCandidate(*this, cand, false); }

namespace {

std::atomic<int> gCandidateVectorLimit{512};

}  // namespace

int Dcb::CandidateVectorWidth()
{
#if defined(__x86_64__)
    static const int processor =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq")
            ? 512
            : 128;
#elif defined(__SSE2__)
    static const int processor = 128;
#else
    static const int processor = 0;
#endif
    if (!VectorCodeAllowed())
        return 0;
    return std::min(processor, gCandidateVectorLimit.load(std::memory_order_relaxed));
}

void Dcb::LimitCandidateVectorWidth(int widest) { gCandidateVectorLimit.store(widest, std::memory_order_relaxed); }

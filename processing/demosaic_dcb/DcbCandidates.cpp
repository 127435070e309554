// The directional candidates: full-colour images interpolated along rows (horizontal) or
// along columns (vertical) from the Bayer samples of fImageDir.
//
// Each candidate is described by two steps: "along", the direction it interpolates in (one
// column for the horizontal candidate, one row for the vertical one), and "across", the
// other one. The horizontal and vertical operations are the same code with the two swapped.

#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include <algorithm>
#include <cmath>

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
void GreenRow(int32_t width, int32_t r, F&& f)
{
    const int rowColor = CDcbInterpolation::ColorAt(r, r);
    for (int32_t c = 1 + (r & 1); c <= width - 2; c += 2)
        f(int64_t(r) * width + c, rowColor);
}

// Both colour steps over rows 1 to height - 2 in one sweep: the green sites of a row follow
// the red and blue sites `lag` rows further down, so that they can read what the first step
// wrote around them, and each row is brought into the cache once.
template <class FRedBlue, class FGreen>
void ColourSweep(int32_t width, int32_t height, int32_t lag, FRedBlue&& redBlue, FGreen&& green)
{
    for (int32_t r = 1; r <= height - 2 + lag; ++r) {
        if (r <= height - 2)
            RedBlueRow(width, 1, r, redBlue);
        if (r - lag >= 1)
            GreenRow(width, r - lag, green);
    }
}

void InterpolateGreen(const CDcbInterpolation& dcb, float* cand, bool horizontal, bool ratio)
{
    if (dcb.fImageDir == nullptr || cand == nullptr || dcb.fDirHeight < 5 || dcb.fDirWidth < 5)
        return;
    const sCandidateView v = View(dcb, cand, horizontal);
    const int64_t a = v.along;
    auto site = [&](int64_t p, int k) {
        const double mean = (v.S(p - a, 1) + v.S(p + a, 1)) / 2;
        double g = mean;
        if (ratio) {
            const double s = v.S(p, k);
            const double m = std::max(1.0, (v.S(p - 2 * a, k) + v.S(p + 2 * a, k) + s) / 3);
            g = s * mean / m;
        }
        v.C(p, 1) = Dcb::ToCandidate(g);
    };
    for (int32_t r = 2; r <= dcb.fDirHeight - 3; ++r)
        RedBlueRow(dcb.fDirWidth, 2, r, site);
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

// The colour rule is a template argument (0 for the additive rule of every value without one
// of its own), so that the per-site choice folds away.
template <int mult>
void InterpolateColorWith(const CDcbInterpolation& dcb, float* cand, bool horizontal)
{
    const sCandidateView v = View(dcb, cand, horizontal);
    const int64_t w = v.width;
    const int64_t a = v.along;
    const int64_t x = v.across;
    const double m = dcb.fMaxMultColor4moderator;
    auto redBlue = [&](int64_t p, int k) {
        const int d = 2 - k;
        double value;
        if (mult == 3) {
            value = OppositeBySimilarity(v, p, d, dcb.fCompareDiffFactor);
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
    };
    auto green = [&](int64_t p, int rowColor) {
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
            // neighbour's green is to the site's, the along pair averaged; 4 moderates every
            // ratio by m.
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
    };
    // The green sites read only samples and greens here, so they need no lag.
    ColourSweep(dcb.fDirWidth, dcb.fDirHeight, 0, redBlue, green);
}

void InterpolateColor(const CDcbInterpolation& dcb, float* cand, bool horizontal)
{
    if (dcb.fImageDir == nullptr || cand == nullptr || dcb.fDirHeight < 3 || dcb.fDirWidth < 3)
        return;
    switch (dcb.fMultColor) {
    case 1: InterpolateColorWith<1>(dcb, cand, horizontal); break;
    case 2: InterpolateColorWith<2>(dcb, cand, horizontal); break;
    case 3: InterpolateColorWith<3>(dcb, cand, horizontal); break;
    case 4: InterpolateColorWith<4>(dcb, cand, horizontal); break;
    default: InterpolateColorWith<0>(dcb, cand, horizontal); break;
    }
}

void InterpolateColorSmooth(const CDcbInterpolation& dcb, float* cand, bool horizontal)
{
    if (dcb.fImageDir == nullptr || cand == nullptr || dcb.fDirHeight < 3 || dcb.fDirWidth < 3)
        return;
    const sCandidateView v = View(dcb, cand, horizontal);
    const int64_t a = v.along;
    const int64_t x = v.across;
    const double n = dcb.fNoiseScale;
    auto redBlue = [&](int64_t p, int k) {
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
    };
    auto green = [&](int64_t p, int rowColor) {
        const int alongColor = horizontal ? rowColor : 2 - rowColor;
        const int acrossColor = 2 - alongColor;
        const double g = v.S(p, 1);
        const double greens = 2 * (v.G(p - a) + v.G(p + a) + g) + n;
        const double alongValue = g * (3 * (v.S(p - a, alongColor) + v.S(p + a, alongColor)) + n) / greens;
        // The across colour comes from the values the first step left at the along neighbours.
        const double acrossValue =
            g * (3 * (double(v.C(p - a, acrossColor)) + double(v.C(p + a, acrossColor))) + n) / greens;
        v.C(p, alongColor) = Dcb::ToCandidate(alongValue);
        v.C(p, acrossColor) = Dcb::ToCandidate(acrossValue);
    };
    // A green site reads the first step's values of its along neighbours, one row further
    // down for the vertical candidate.
    ColourSweep(dcb.fDirWidth, dcb.fDirHeight, 1, redBlue, green);
}

}  // namespace

void CDcbInterpolation::InterpolateGreenHor(float* cand) { InterpolateGreen(*this, cand, true, false); }

void CDcbInterpolation::InterpolateGreenHorRatio(float* cand) { InterpolateGreen(*this, cand, true, true); }

void CDcbInterpolation::InterpolateGreenVer(float* cand) { InterpolateGreen(*this, cand, false, false); }

void CDcbInterpolation::InterpolateGreenVerRatio(float* cand) { InterpolateGreen(*this, cand, false, true); }

void CDcbInterpolation::InterpolateColorHor(float* cand) { InterpolateColor(*this, cand, true); }

void CDcbInterpolation::InterpolateColorHorSmooth(float* cand) { InterpolateColorSmooth(*this, cand, true); }

void CDcbInterpolation::InterpolateColorVer(float* cand) { InterpolateColor(*this, cand, false); }

void CDcbInterpolation::InterpolateColorVerSmooth(float* cand) { InterpolateColorSmooth(*this, cand, false); }

void CDcbInterpolation::CopyBayerSamples(float* cand)
{
    if (fImageDir == nullptr || cand == nullptr)
        return;
    for (int32_t r = 0; r < fDirHeight; ++r) {
        const int64_t row = int64_t(r) * fDirWidth;
        for (int32_t c = 0; c < fDirWidth; ++c) {
            const int color = ColorAt(r, c);
            cand[(row + c) * 3 + color] = fImageDir[(row + c) * 4 + color];
        }
    }
}

// The row kernels of the optimised gradient interpolator in scalar code, pixel by pixel. The
// vector kernels follow the same arithmetic in the same order; where these divide exactly,
// those may take the reciprocal estimate.

#include "processing/demosaic_interp/GradientInterpolateOptimized.h"
#include "processing/demosaic_interp/GradientKernelsPrivate.h"

#include <algorithm>
#include <cmath>

using namespace gradientkernels;

// Turns a pair of mosaic rows, i with red at the even columns and i + 1 with blue at the odd ones,
// into green-to-other ratios at the green samples. RedSiteRatios and BlueSiteRatios condense these
// into one ratio per red or blue site, GreenRow uses both kinds to set the green plane and the
// direction words, OppositeRow and FinishRow fill in the missing red and blue, and RefineChroma
// reworks the colour differences. The stages read rows above and below their own, so each must run
// ahead of the next.
void CGradientInterpolateFloat::ComputeGreenRatios(int32_t i, int32_t width, const float* rowR, const float* rowB)
{
    const int64_t W = fWidth;
    const float* M = fMosaicF.get();
    const float T = float(fDarkLevel);
    // Left of the row's first sample counts as 0; right of its last one the plane's memory
    // goes on (border columns only).
    auto at = [&](int64_t x, int64_t y) { return x < 0 ? 0.0f : M[y * W + x]; };
    // The ratio planes are indexed by column pair: entry k stands for columns 2k and 2k + 1, so a
    // row fills only its first width / 2 entries. Mosaic rows i - 2 to i + 3 are read and at()
    // guards only x, so the caller must keep those rows inside the plane.
    float* vRed = fRatioV.get() + i * W;
    float* vBlue = vRed + W;
    float* hRed = fRatioH.get() + i * W;
    float* hBlue = hRed + W;
    for (int32_t k = 0; k < width / 2; ++k) {
        const int64_t x0 = 2 * k, x1 = 2 * k + 1;
        // The green at column 2k + 1 of the red row has blue above and below, hence the fallback
        // rowB here, and red on either side, hence rowR for hRed. In the blue row the two swap.
        vRed[k] = GreenRatioAt(at(x1, i), at(x1, i - 2), at(x1, i + 2), at(x1, i - 1), at(x1, i + 1), T, rowB[k]);
        vBlue[k] = GreenRatioAt(at(x0, i + 1), at(x0, i - 1), at(x0, i + 3), at(x0, i), at(x0, i + 2), T, rowR[k]);
        hRed[k] = GreenRatioAt(at(x1, i), at(x1 - 2, i), at(x1 + 2, i), at(x0, i), at(x0 + 2, i), T, rowR[k]);
        hBlue[k] =
            GreenRatioAt(at(x0, i + 1), at(x0 - 2, i + 1), at(x0 + 2, i + 1), at(x0 - 1, i + 1), at(x1, i + 1), T, rowB[k]);
    }
}

// A red site at column 2k lies between the greens of pairs k - 1 and k. The greens above and below
// belong to blue rows and their vertical ratios are also against red, so fRatioV must hold rows r
// - 1 and r + 1 first. Dropping the extremes discards an outlier: 0.9, 1.0, 1.1 and 3.0 give 1.05.
void CGradientInterpolateFloat::RedSiteRatios(int32_t r, int32_t width)
{
    const int64_t W = fWidth;
    const float* h = fRatioH.get() + r * W;
    const float* up = fRatioV.get() + (r - 1) * W;
    const float* down = fRatioV.get() + (r + 1) * W;
    float* out = fRatioSite.get() + r * W;
    // The 0 at k = 0 replaces the absent left green. When no other ratio is negative it is dropped
    // as the lowest, which leaves the mean of the smaller two of the remaining three.
    for (int32_t k = 0; k < width / 2; ++k)
        out[k] = MeanOfMiddleTwo(k == 0 ? 0.0f : h[k - 1], h[k], up[k], down[k]);
}

// A blue site at column 2k + 1 lies between the greens at 2k and 2k + 2, so its horizontal pairs
// are k and k + 1, one higher than for red.
void CGradientInterpolateFloat::BlueSiteRatios(int32_t r, int32_t width)
{
    const int64_t W = fWidth;
    const float* h = fRatioH.get() + r * W;
    const float* up = fRatioV.get() + (r - 1) * W;
    const float* down = fRatioV.get() + (r + 1) * W;
    float* out = fRatioSite.get() + r * W;
    for (int32_t k = 0; k < width / 2; ++k)
        out[k] = MeanOfMiddleTwo(h[k], h[k + 1], up[k], down[k]);
}

void CGradientInterpolateFloat::GreenRedRow(int32_t i, const uint16_t* mosaic, int32_t width)
{
    GreenRow(i, mosaic, width, true);
}

void CGradientInterpolateFloat::GreenBlueRow(int32_t i, const uint16_t* mosaic, int32_t width)
{
    GreenRow(i, mosaic, width, false);
}

// Needs fRatioSite for rows i - 2 to i + 2 and fRatioV for rows i - 1 and i + 1. It writes a
// direction word for every column, because the later stages look up their neighbour pairs by it.
void CGradientInterpolateFloat::GreenRow(int32_t i, const uint16_t* mosaic, int32_t width, bool redRow)
{
    const int64_t W = fWidth;
    const float* M = fMosaicF.get();
    const float* site = fRatioSite.get();
    const float* rv = fRatioV.get();
    const float* rh = fRatioH.get();
    for (int32_t x = 0; x < width; ++x) {
        const int64_t at = i * W + x;
        const bool greenSite = ((x & 1) != 0) == redRow;
        sSums s;
        SiteSums(fBayerFilt2.get() + at, mosaic + at, W, greenSite, s);
        const uint32_t chosen = ChosenBits(s, fThresholdFloor, fThresholdFloor2);
        if (greenSite) {
            fDirections[size_t(at)] = GreenSiteWord(s, chosen, fThresholdFloor);
            fGreenF[size_t(at)] = M[at];
            continue;
        }
        // k: the column pair of the site; kl and kr the pairs of the greens left and right.
        const int64_t k = x / 2;
        sSiteInput in;
        in.v = M[at];
        in.bits = chosen;
        in.redRow = redRow;
        in.cardinal[0] = rv[(i - 1) * W + k];
        in.cardinal[2] = rv[(i + 1) * W + k];
        // Pair numbers shift with the row's colour. Red column 10 and blue column 11 both have k =
        // 5, but the green to the east is at column 11 (pair 5) for the red site and at column 12
        // (pair 6) for the blue one.
        in.cardinal[1] = rh[i * W + (redRow ? k : k + 1)];
        in.cardinal[3] = rh[i * W + (redRow ? k - 1 : k)];
        in.own = site[i * W + k];
        // The diagonal neighbours' pairs: left kl and right kr of the site's column.
        const int64_t kl = redRow ? k - 1 : k, kr = redRow ? k : k + 1;
        in.diagonal[0] = site[(i - 1) * W + kr];  // NE
        in.diagonal[1] = site[(i + 1) * W + kr];  // SE
        in.diagonal[2] = site[(i + 1) * W + kl];  // SW
        in.diagonal[3] = site[(i - 1) * W + kl];  // NW
        // The same colour two columns away is always one pair away, so no red or blue case is
        // needed here.
        in.twoAway[0] = site[(i - 2) * W + k + 1];
        in.twoAway[1] = site[(i + 2) * W + k + 1];
        in.twoAway[2] = site[(i + 2) * W + k - 1];
        in.twoAway[3] = site[(i - 2) * W + k - 1];
        in.values[0] = M[at - W + 1];
        in.values[1] = M[at + W + 1];
        in.values[2] = M[at + W - 1];
        in.values[3] = M[at - W - 1];
        for (int d = 0; d < 8; ++d)
            in.a[d] = s.a[d];
        uint16_t word = 0;
        fGreenF[size_t(at)] = GreenAtSite(in, word);
        fDirections[size_t(at)] = word;
    }
}

void CGradientInterpolateFloat::BlueAtRedRow(int32_t i, int32_t width) { OppositeRow(i, width, true); }
void CGradientInterpolateFloat::RedAtBlueRow(int32_t i, int32_t width) { OppositeRow(i, width, false); }

// Reads the green at the four diagonal neighbours, which are red or blue sites themselves, so
// GreenRow must have finished rows i - 1 to i + 1.
void CGradientInterpolateFloat::OppositeRow(int32_t i, int32_t width, bool redRow)
{
    const int64_t W = fWidth;
    const float* M = fMosaicF.get();
    const float* G = fGreenF.get();
    float* target = redRow ? fBlueF.get() : fRedF.get();
    float* copy = redRow ? fRedF.get() : fBlueF.get();
    // Neighbours NW, NE, SW, SE; per direction bit the pair it interpolates from.
    static constexpr int kPairs[8][2] = {{0, 1}, {1, 3}, {2, 3}, {0, 2}, {1, 2}, {0, 3}, {1, 2}, {0, 3}};
    const int64_t offsets[4] = {-W - 1, -W + 1, W - 1, W + 1};
    for (int32_t x = 0; x < width; ++x) {
        const int64_t at = i * W + x;
        // At green sites this stores the green sample in a colour plane, and the target gets 0.
        // Both are placeholders that FinishRow replaces in columns 8 to width - 9.
        copy[at] = M[at];
        const bool site = ((x & 1) == 0) == redRow;
        if (!site) {
            target[at] = 0;
            continue;
        }
        float values[4], greens[4];
        for (int n = 0; n < 4; ++n) {
            values[n] = M[at + offsets[n]];
            greens[n] = G[at + offsets[n]];
        }
        // The neighbour whose green is closer to the site's counts more. With green 100 here,
        // neighbour greens 100 and 103 get weights 1 and 4, applied crosswise; samples 50 and 60
        // then give 100 * (50 * 4 + 60 * 1) / (100 * 4 + 103 * 1 + 1), about 51.6.
        target[at] = MeanOfPairs(fDirections[size_t(at)], kPairs, G[at], values, greens);
    }
}

void CGradientInterpolateFloat::FinishRedRow(int32_t i, int32_t width) { FinishRow(i, width, true); }
void CGradientInterpolateFloat::FinishBlueRow(int32_t i, int32_t width) { FinishRow(i, width, false); }

// Needs OppositeRow done for rows i - 1 to i + 1. A row narrower than 17 columns is left
// untouched.
void CGradientInterpolateFloat::FinishRow(int32_t i, int32_t width, bool redRow)
{
    const int64_t W = fWidth;
    float* R = fRedF.get();
    float* G = fGreenF.get();
    float* B = fBlueF.get();
    // Neighbours N, S, W, E.
    static constexpr int kPairs[8][2] = {{0, 1}, {2, 3}, {0, 1}, {2, 3}, {0, 3}, {3, 1}, {1, 2}, {2, 0}};
    const int64_t offsets[4] = {-W, W, -1, 1};
    for (int32_t x = 8; x <= width - 9; ++x) {
        const int64_t at = i * W + x;
        const bool greenSite = ((x & 1) != 0) == redRow;
        // Working in place is sound: the four neighbours of a green site are red or blue sites,
        // which this loop never writes.
        if (greenSite) {
            float reds[4], blues[4], greens[4];
            for (int n = 0; n < 4; ++n) {
                reds[n] = R[at + offsets[n]];
                blues[n] = B[at + offsets[n]];
                greens[n] = G[at + offsets[n]];
            }
            const uint16_t word = fDirections[size_t(at)];
            R[at] = MeanOfPairs(word, kPairs, G[at], reds, greens);
            B[at] = MeanOfPairs(word, kPairs, G[at], blues, greens);
        }
    }
    for (int32_t x = 8; x <= width - 9; ++x) {
        const int64_t at = i * W + x;
        // For example, R 3000, G 2000 and B 1000 sum to 8001, giving luminance 2000.25 and
        // differences of about 4095 and -4095.
        LumAndDifferences(R[at], G[at], B[at], fLumF[size_t(at)], fChromaRF[size_t(at)], fChromaBF[size_t(at)]);
    }
}

// Neighbours come only from the filtered planes, which must cover one row and one column beyond
// the range on each side. The unfiltered differences are read and overwritten only at the pixel
// itself, so the column order does not matter.
void CGradientInterpolateFloat::RefineChroma(int32_t y, int32_t x0, int32_t count)
{
    const int64_t W = fWidth;
    const int64_t row = y * W;
    const float* lum = fLumF.get();
    const float* fy = fLumFiltF.get();
    const float* fr = fChromaRFiltF.get();
    const float* fb = fChromaBFiltF.get();
    // The pairs across each direction: horizontal, vertical, NW-SE, NE-SW (first member,
    // second member offsets).
    const int64_t pairs[4][2] = {{-1, 1}, {-W, W}, {-W - 1, W + 1}, {-W + 1, W - 1}};
    for (int32_t x = x0; x < x0 + count; ++x) {
        const int64_t at = row + x;
        const float Y = lum[at] + 1;
        const float cR = fChromaRF[size_t(at)], cB = fChromaBF[size_t(at)];
        float rP[4], bP[4], tP[4];
        for (int p = 0; p < 4; ++p) {
            const int64_t p1 = at + pairs[p][0], p2 = at + pairs[p][1];
            // The closing + 1 keeps both distances at 1 or more, so the division for k never meets
            // 0. Each distance weights the opposite member: with e1 = 10 and e2 = 30 the first
            // neighbour gets 30 / 40 of the weight.
            const float e1 = std::fabs(Y - fy[p1]) + std::fabs(cR - fr[p1]) + std::fabs(cB - fb[p1]) + 1;
            const float e2 = std::fabs(Y - fy[p2]) + std::fabs(cR - fr[p2]) + std::fabs(cB - fb[p2]) + 1;
            const float k = 1.0f / (e1 + e2);
            const float yy = (fy[p2] * e1 + fy[p1] * e2) * k;
            // t is the relative luminance departure from the pair, capped at 1: Y = 1200 against
            // yy = 800 gives 800 / 2000 = 0.4, so 0.4 of the pair's colour replaces the pixel's
            // own.
            const float t = std::min(Divide(2 * std::fabs(Y - yy), yy + Y), 1.0f);
            rP[p] = cR * (1 - t) + (fr[p2] * e1 + fr[p1] * e2) * k * t;
            bP[p] = cB * (1 - t) + (fb[p2] * e1 + fb[p1] * e2) * k * t;
            tP[p] = t;
        }
        const uint32_t word = fDirections[size_t(at)];
        float sR = 0, sB = 0, sT = 0;
        for (int d = 0; d < 8; ++d)
            if ((word & (1u << d)) != 0) {
                // Opposite directions share a pair, so a word with both of them set counts that
                // pair twice.
                const int p = kRefinePair[d];
                sR += rP[p];
                sB += bP[p];
                sT += tP[p];
            }
        const float f = CountFactor((word >> 8) & 0x0F);
        const float tMin = std::min(std::min(tP[0], tP[1]), std::min(tP[2], tP[3]));
        // Fades the colour where even the best-matching pair departs in luminance, more so in
        // bright areas: fy = 8192 with tMin = 0.5 gives 0.75.
        const float w = std::clamp(1 - fy[at] * tMin / 16384, 0.0f, 1.0f);
        const float r = sR * f * w, b = sB * f * w;
        // The less colourful candidate wins, and a tie keeps the refined pair.
        if (std::fabs(fr[at]) + std::fabs(fb[at]) < std::fabs(r) + std::fabs(b)) {
            fChromaRF[size_t(at)] = fr[at];
            fChromaBF[size_t(at)] = fb[at];
        } else {
            fChromaRF[size_t(at)] = r;
            fChromaBF[size_t(at)] = b;
        }
        fEdgeWeightF[size_t(at)] = sT * f * 16384;
    }
}

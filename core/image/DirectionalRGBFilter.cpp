/*
 * Smooths a 16-bit, three-channel interleaved image along the local line direction while keeping
 * contrast across it. The image is first copied to the scratch buffer; pixels are then read from
 * that copy and written to the image, so filtered values never feed their neighbours. For each
 * inner pixel, a 5 x 5 window is split into luminance and two colour differences, eight directions
 * are scored on the luminance, and the kernels of the chosen direction give an estimate that is
 * partly blended with the old value.
 */
#include "core/image/DirectionalRGBFilter.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using Kernel = double[5][5];

// Luminance kernels of the eight directions; each sums to 1.
constexpr Kernel kLuminance[8] = {
    {{3, -1, -1, 0, 0}, {-1, 3, -1, -1, 0}, {-1, -1, 3, -1, -1}, {0, -1, -1, 3, -1}, {0, 0, -1, -1, 3}},
    {{-1, 1, -1, 0, 0}, {-1, 1, 1, -1, 0}, {0, -1, 5, -1, 0}, {0, -1, 1, 1, -1}, {0, 0, -1, 1, -1}},
    {{0, -1, 2, -1, 0}, {0, -1, 2, -1, 0}, {0, -1, 3, -1, 0}, {0, -1, 2, -1, 0}, {0, -1, 2, -1, 0}},
    {{0, 0, -1, 1, -1}, {0, -1, 1, 1, -1}, {0, -1, 5, -1, 0}, {-1, 1, 1, -1, 0}, {-1, 1, -1, 0, 0}},
    {{0, 0, -1, -1, 3}, {0, -1, -1, 3, -1}, {-1, -1, 3, -1, -1}, {-1, 3, -1, -1, 0}, {3, -1, -1, 0, 0}},
    {{0, 0, 0, -1, -1}, {0, -1, -1, 1, 1}, {-1, 1, 5, 1, -1}, {1, 1, -1, -1, 0}, {-1, -1, 0, 0, 0}},
    {{0, 0, 0, 0, 0}, {-1, -1, -1, -1, -1}, {2, 2, 3, 2, 2}, {-1, -1, -1, -1, -1}, {0, 0, 0, 0, 0}},
    {{-1, -1, 0, 0, 0}, {1, 1, -1, -1, 0}, {-1, 1, 5, 1, -1}, {0, -1, -1, 1, 1}, {0, 0, 0, -1, -1}},
};

// Colour-difference kernels: 0.1, 0.2, 0.4, 0.2, 0.1 along the straight lines, 0.1 on the
// six cells of the bent lines with 0.4 at the centre.
constexpr Kernel kDifference[8] = {
    {{.1, 0, 0, 0, 0}, {0, .2, 0, 0, 0}, {0, 0, .4, 0, 0}, {0, 0, 0, .2, 0}, {0, 0, 0, 0, .1}},
    {{0, .1, 0, 0, 0}, {0, .1, .1, 0, 0}, {0, 0, .4, 0, 0}, {0, 0, .1, .1, 0}, {0, 0, 0, .1, 0}},
    {{0, 0, .1, 0, 0}, {0, 0, .2, 0, 0}, {0, 0, .4, 0, 0}, {0, 0, .2, 0, 0}, {0, 0, .1, 0, 0}},
    {{0, 0, 0, .1, 0}, {0, 0, .1, .1, 0}, {0, 0, .4, 0, 0}, {0, .1, .1, 0, 0}, {0, .1, 0, 0, 0}},
    {{0, 0, 0, 0, .1}, {0, 0, 0, .2, 0}, {0, 0, .4, 0, 0}, {0, .2, 0, 0, 0}, {.1, 0, 0, 0, 0}},
    {{0, 0, 0, 0, 0}, {0, 0, 0, .1, .1}, {0, .1, .4, .1, 0}, {.1, .1, 0, 0, 0}, {0, 0, 0, 0, 0}},
    {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {.1, .2, .4, .2, .1}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
    {{0, 0, 0, 0, 0}, {.1, .1, 0, 0, 0}, {0, .1, .4, .1, 0}, {0, 0, 0, .1, .1}, {0, 0, 0, 0, 0}},
};

double Clamp16(double v)
{
    return std::clamp(v, 0.0, 65535.0);
}

}  // namespace

void DirectionalRGBFilter(const DirectionalRGBFilterJob& job)
{
    const int64_t W = job.fWidth, H = job.fHeight;
    // Six bytes per pixel, so 100 x 50 needs 30000. Non-positive sizes become 0 before the
    // unsigned conversion and are refused. The scratch buffer must hold as many bytes and must not
    // overlap the image, since memcpy fills it.
    const uint64_t bytes = W > 0 && H > 0 ? uint64_t(W) * uint64_t(H) * 3 * sizeof(uint16_t) : 0;
    if (job.fImage == nullptr || job.fScratch == nullptr || bytes == 0 || job.fBytes < bytes) {
        DebugLog("Error! DirectionalRGBFilter() %d x %d image of %zu bytes", job.fWidth, job.fHeight, job.fBytes);
        return;
    }
    std::memcpy(job.fScratch, job.fImage, size_t(bytes));
    // Half the border is left unfiltered on each side, but never less than the 2 pixels the window
    // reaches. With a width of 100 and a border of 10, x runs from 5 to 94; an image narrower than
    // 5 pixels has no inner columns and stays unchanged.
    const int64_t x0 = std::max<int64_t>(job.fBorderX / 2, 2), x1 = std::min<int64_t>(W - job.fBorderX / 2, W - 2);
    const int64_t y0 = std::max<int64_t>(job.fBorderY / 2, 2), y1 = std::min<int64_t>(H - job.fBorderY / 2, H - 2);
    const uint16_t* src = job.fScratch;
    // Directions in the order they are tried; a later one wins only when strictly smaller.
    static constexpr int32_t kOrder[8] = {0, 2, 4, 6, 1, 3, 7, 5};
    for (int64_t y = y0; y < y1; ++y) {
        for (int64_t x = x0; x < x1; ++x) {
            double Y[5][5], D1[5][5], D2[5][5];
            for (int32_t r = 0; r < 5; ++r) {
                const uint16_t* row = src + (size_t(y + r - 2) * size_t(W) + size_t(x - 2)) * 3;
                for (int32_t c = 0; c < 5; ++c) {
                    const double R = row[3 * c], G = row[3 * c + 1], B = row[3 * c + 2];
                    Y[r][c] = (0.5 * G + 0.29 * R) + 0.21 * B;
                    D1[r][c] = G - R;
                    D2[r][c] = G - B;
                }
            }
            const double cy = Y[2][2];
            // Near and far values on both sides of the centre, per direction.
            const double nA[8] = {Y[1][1], (Y[1][1] + Y[1][2]) / 2, Y[1][2], (Y[1][2] + Y[1][3]) / 2,
                                  Y[1][3], (Y[2][1] + Y[3][1]) / 2, Y[2][1], (Y[1][1] + Y[2][1]) / 2};
            const double nB[8] = {Y[3][3], (Y[3][2] + Y[3][3]) / 2, Y[3][2], (Y[3][1] + Y[3][2]) / 2,
                                  Y[3][1], (Y[1][3] + Y[2][3]) / 2, Y[2][3], (Y[2][3] + Y[3][3]) / 2};
            const double fA[8] = {Y[0][0], Y[0][1], Y[0][2], Y[0][3], Y[0][4], Y[2][0], Y[2][0], Y[1][0]};
            const double fB[8] = {Y[4][4], Y[4][3], Y[4][2], Y[4][1], Y[4][0], Y[2][4], Y[2][4], Y[3][4]};
            double smallest = 65535, largest = 0;
            int32_t chosen = 0;
            for (int32_t d : kOrder) {
                // The first term measures curvature through the centre, the second the plain
                // differences; far samples count half. An even ramp of 10 per step cancels the
                // first term and scores 10, while a centre standing 10 above all four samples
                // scores 15 + 7.5 = 22.5.
                const double v = 0.5 * std::fabs((nA[d] - cy) + (fA[d] - cy) / 2 - (cy - nB[d]) - (cy - fB[d]) / 2) +
                                 0.25 * (std::fabs(nA[d] - cy) + std::fabs(cy - nB[d]) + std::fabs(fA[d] - cy) / 2 +
                                         std::fabs(cy - fB[d]) / 2);
                if (v < smallest) {
                    smallest = v;
                    chosen = d;
                }
                largest = std::max(largest, v);
            }
            // The blend grows with the spread between best and worst direction relative to
            // brightness: a spread of 100 at cy = 990 gives 20 / 1000 = 0.02. The added 10 keeps
            // the divisor positive on black, and 0.3 caps the change. In a flat area the spread is
            // 0 and the pixel keeps its value.
            const double k = std::min(0.3, (largest - smallest) * 0.2 / (cy + 10));
            double L = 0, d1 = 0, d2 = 0;
            for (int32_t r = 0; r < 5; ++r)
                for (int32_t c = 0; c < 5; ++c) {
                    // The luminance weights are negative beside the line, so L can leave the
                    // 16-bit range, hence the clamping of the estimates. The difference weights
                    // are non-negative and sum to 1, so d1 and d2 are plain averages.
                    L += kLuminance[chosen][r][c] * Y[r][c];
                    d1 += kDifference[chosen][r][c] * D1[r][c];
                    d2 += kDifference[chosen][r][c] * D2[r][c];
                }
            const double estimate[3] = {Clamp16(L - 0.71 * d1 + 0.29 * d2), Clamp16(L + 0.29 * d1 + 0.21 * d2),
                                        Clamp16(L + 0.29 * d1 - 0.79 * d2)};
            uint16_t* out = job.fImage + (size_t(y) * size_t(W) + size_t(x)) * 3;
            const uint16_t* old = src + (size_t(y) * size_t(W) + size_t(x)) * 3;
            // The conversion drops the fraction: an old value of 1000 with an estimate of 1101 and
            // k = 0.1 gives 1010.1, stored as 1010.
            for (int32_t ch = 0; ch < 3; ++ch)
                out[ch] = uint16_t(Clamp16((1 - k) * old[ch] + k * estimate[ch]));
        }
    }
}

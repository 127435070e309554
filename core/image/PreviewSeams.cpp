/*
 * Evens out brightness steps between the image quadrants and caps single-channel spikes, in place
 * on interleaved 16-bit samples. The seam pass compares a window on either side of the middle line
 * for each column and each row, turns the differences into weighted steps, smooths them along the
 * seam and gives half a step to each side. All measuring ends before the first pixel is written,
 * so the windows see unchanged samples. The outlier pass stands apart: it reads the image and
 * gathers its changes in a copy.
 */
#include "core/image/PreviewSeams.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The initialisers repeat the fallbacks in ReadSettings, which sets all six fields, so a new
// default has to go into both places.
struct sSeamSettings {
    int32_t window = 16;
    double levelMin = 500;
    double levelMax = 1000;
    double devMin = 0.1;
    double devMax = 0.2;
    int32_t radius = 50;
};

double Lookup(const char* key, double fallback)
{
    double value = fallback;
    if (gDebugManager != nullptr)
        gDebugManager->LookupValue(key, value);
    return value;
}

// Halves go up for negative values too: 2.5 gives 3 and -2.5 gives -2.
int32_t RoundHalfUp(double value) { return int32_t(std::floor(value + 0.5)); }

sSeamSettings ReadSettings()
{
    sSeamSettings s;
    s.window = RoundHalfUp(Lookup("HwSplitWin", 16));
    s.levelMin = Lookup("HwSplitLevelMin", 500);
    s.levelMax = Lookup("HwSplitLevelMax", 1000);
    s.devMin = Lookup("HwSplitDevMin", 0.1);
    s.devMax = Lookup("HwSplitDevMax", 0.2);
    s.radius = RoundHalfUp(Lookup("HwSplitRad", 50));
    return s;
}

// A weight falling from 1 at or below lo to 0 above hi.
double Ramp(double value, double lo, double hi)
{
    // Testing both ends first means the division is reached only with lo < value <= hi, so equal
    // limits cannot divide by zero. With limits 500 and 1000, a value of 750 gives 0.5.
    if (value <= lo)
        return 1.0;
    if (value > hi)
        return 0.0;
    return (hi - value) / (hi - lo);
}

// Steps and weights of one seam, per entry and channel, smoothed in place into `smoothed`.
void SmoothSeam(const double* steps, const double* weights, int32_t n, int32_t radius, double* smoothed)
{
    // The triangle weights add up to the radius: for 4 that is 1 + 2 * (0.75 + 0.5 + 0.25) = 4. A
    // radius below 2 leaves only the centre entry, so the divisor is 1.
    const double v = radius < 2 ? 1.0 : double(radius);
    const int32_t half = n / 2;
    for (int ch = 0; ch < 3; ++ch) {
        for (int32_t i = 0; i < n; ++i) {
            // Smoothing stays within the entry's own half, since the other half lies between
            // another pair of quadrants.
            const int32_t first = i < half ? 0 : half;
            const int32_t last = i < half ? half - 1 : n - 1;
            double p = weights[size_t(i) * 3 + size_t(ch)];
            double q = p * steps[size_t(i) * 3 + size_t(ch)];
            for (int32_t m = 1; m < radius; ++m) {
                const double z = 1.0 - double(m) / double(radius);
                for (int32_t j : {i + m, i - m}) {
                    if (j < first || j > last)
                        continue;
                    const double w = weights[size_t(j) * 3 + size_t(ch)];
                    p += z * w;
                    q += z * w * steps[size_t(j) * 3 + size_t(ch)];
                }
            }
            // Dividing by the full triangle sum instead of p lets a step shrink where weights are
            // low: a constant step of 100 with weights of 0.5 gives 50 away from the ends of the
            // half.
            smoothed[size_t(i) * 3 + size_t(ch)] = p > 0 ? q / v : 0.0;
        }
    }
}

}  // namespace

void MeasureSeamWindow(sSeamWindowStats stats[3], const uint16_t* image, int32_t width, int32_t height, int32_t x,
                       int32_t y, int32_t side)
{
    const int32_t e = side / 2;
    const bool top = y < height / 2;
    const bool left = x < width / 2;
    // The window is cut at the quadrant's edges so that samples from across a seam stay out of the
    // mean.
    const int32_t rowFrom = std::max(y - e, top ? 0 : height / 2);
    const int32_t rowTo = std::min(y + e - 1, top ? height / 2 - 1 : height - 1);
    const int32_t colFrom = std::max(x - e, left ? 0 : width / 2);
    const int32_t colTo = std::min(x + e - 1, left ? width / 2 - 1 : width - 1);
    double sum[3] = {}, squares[3] = {};
    int64_t n = 0;
    for (int32_t r = rowFrom; r <= rowTo; ++r) {
        for (int32_t c = colFrom; c <= colTo; ++c, ++n) {
            const uint16_t* p = image + (size_t(r) * size_t(width) + size_t(c)) * 3;
            for (int ch = 0; ch < 3; ++ch) {
                sum[ch] += p[ch];
                squares[ch] += double(p[ch]) * double(p[ch]);
            }
        }
    }
    for (int ch = 0; ch < 3; ++ch) {
        stats[ch].mean = n > 0 ? sum[ch] / double(n) : 0.0;
        stats[ch].deviation = 0.0;
        // A window cut to less than a quarter of its area, below 64 samples for side 16, keeps the
        // deviation 0.
        if (n >= (int64_t(side) * side) / 4 && n > 1) {
            const double variance = (squares[ch] - sum[ch] * stats[ch].mean) / double(n - 1);
            // Rounding can push the variance of a flat window slightly below 0, which the square
            // root would turn into NaN.
            stats[ch].deviation = std::sqrt(std::max(variance, 0.0));
        }
    }
}

void CorrectPreviewSplitSeams(uint16_t* image, int32_t width, int32_t height)
{
    if (image == nullptr || width < 2 || height < 2)
        return;
    const sSeamSettings s = ReadSettings();
    const int32_t d = s.window;
    const double offset = s.levelMin / 10;
    // Per seam: steps, weights and smoothed steps of every entry and channel, in one array.
    const size_t W = size_t(width), H = size_t(height);
    std::vector<double> work((W + H) * 3 * 3);
    double* hSteps = work.data();
    double* hWeights = hSteps + W * 3;
    double* hSmooth = hWeights + W * 3;
    double* vSteps = hSmooth + W * 3;
    double* vWeights = vSteps + H * 3;
    double* vSmooth = vWeights + H * 3;

    auto measurePair = [&](int32_t ax, int32_t ay, int32_t bx, int32_t by, double* steps, double* weights) {
        sSeamWindowStats a[3], b[3];
        MeasureSeamWindow(a, image, width, height, ax, ay, d);
        MeasureSeamWindow(b, image, width, height, bx, by, d);
        for (int ch = 0; ch < 3; ++ch) {
            steps[ch] = b[ch].mean - a[ch].mean;
            // The brighter side sets the level factor and the noisier side the deviation factor.
            // The offset, 50 by default, damps the ratio near black: mean 150 with deviation 30
            // gives 30 / 200 = 0.15 and so a factor of 0.5.
            const double level = Ramp(std::max(a[ch].mean, b[ch].mean), s.levelMin, s.levelMax);
            const double ra = a[ch].mean <= 0 ? 0.0 : a[ch].deviation / (a[ch].mean + offset);
            const double rb = b[ch].mean <= 0 ? 0.0 : b[ch].deviation / (b[ch].mean + offset);
            weights[ch] = level * Ramp(std::max(ra, rb), s.devMin, s.devMax);
        }
    };
    // For height 100 and window 16 the centres are rows 42 and 59, so the windows cover rows 34 to
    // 49 and 51 to 66.
    const int32_t y0 = height / 2 - d / 2;
    for (int32_t x = 0; x < width; ++x)
        measurePair(x, y0, x, y0 + d + 1, hSteps + size_t(x) * 3, hWeights + size_t(x) * 3);
    const int32_t x0 = width / 2 - d / 2;
    for (int32_t y = 0; y < height; ++y)
        measurePair(x0, y, x0 + d + 1, y, vSteps + size_t(y) * 3, vWeights + size_t(y) * 3);
    SmoothSeam(hSteps, hWeights, width, s.radius, hSmooth);
    SmoothSeam(vSteps, vWeights, height, s.radius, vSmooth);

    const double halfH = double(height) / 2, halfW = double(width) / 2;
    for (int32_t y = 0; y < height; ++y) {
        if (height % 2 == 1 && y == height / 2)
            continue;
        const double u = std::max(0.0, 1.0 - std::fabs(double(y) - halfH) / halfH);
        // A step is lower minus upper, so adding half of it above and taking half away below
        // brings the sides together.
        const double sy = y < height / 2 ? 0.5 : -0.5;
        double remainder[3] = {};
        for (int32_t x = 0; x < width; ++x) {
            const double c = std::max(0.0, 1.0 - std::fabs(double(x) - halfW) / halfW);
            // Both influences are 0 only at pixel (0, 0), where dividing by u + c would fail.
            if (u + c <= 0)
                continue;
            const double sx = x < width / 2 ? 0.5 : -0.5;
            uint16_t* p = image + (size_t(y) * W + size_t(x)) * 3;
            for (int ch = 0; ch < 3; ++ch) {
                // The two half steps are averaged by nearness to their seams. At the upper left
                // with u = 1, c = 0.5 and steps 12 and 6, this is (6 + 1.5) / 1.5 = 5.
                const double X = (sy * u * hSmooth[size_t(x) * 3 + size_t(ch)] +
                                  sx * c * vSmooth[size_t(y) * 3 + size_t(ch)]) / (u + c) + remainder[ch];
                const double D = std::round(X);  // half away from zero
                // The rounding error moves on to the next pixel of the row, so small corrections
                // survive on average: a wanted 0.4 is applied as 0, 1, 0, 1, 0.
                remainder[ch] = X - D;
                p[ch] = uint16_t(std::clamp(double(p[ch]) + D, 0.0, 65535.0));
            }
        }
    }
}

void CorrectPreviewColourOutliers(uint16_t* image, int32_t width, int32_t height)
{
    if (image == nullptr || width < 3 || height < 3)
        return;
    const size_t W = size_t(width);
    // Changes go into a copy, so a corrected pixel does not alter the neighbour means of the
    // pixels after it.
    std::vector<uint16_t> result(image, image + W * size_t(height) * 3);
    for (int32_t y = 1; y < height - 1; ++y) {
        for (int32_t x = 1; x < width - 1; ++x) {
            const uint16_t* p = image + (size_t(y) * W + size_t(x)) * 3;
            double r[3];
            int64_t m[3];
            for (int ch = 0; ch < 3; ++ch) {
                int64_t sum = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (dx != 0 || dy != 0)
                            sum += image[(size_t(y + dy) * W + size_t(x + dx)) * 3 + size_t(ch)];
                m[ch] = sum / 8;
                // The added 7 avoids a division by 0 and damps ratios in dark areas.
                r[ch] = double(p[ch]) / double(m[ch] + 7);
            }
            int j = -1;
            for (int ch = 0; ch < 3; ++ch)
                if (r[ch] > 1 && (j < 0 || r[ch] > r[j]))
                    j = ch;
            // The test amounts to the strongest ratio exceeding the sum of the other two. Ratios
            // 5, 1 and 1 pass, as 5 > 3.5, and the limit becomes 1.
            if (j < 0 || r[j] <= 1.5 * (r[0] + r[1] + r[2]) / 3)
                continue;
            const double others = std::max(r[(j + 1) % 3], r[(j + 2) % 3]);
            const double limit = std::min(2.5, others);
            uint16_t* out = result.data() + (size_t(y) * W + size_t(x)) * 3;
            for (int ch = 0; ch < 3; ++ch)
                if (r[ch] > limit)
                    out[ch] = uint16_t(double(m[ch] + 7) * limit);
        }
    }
    std::copy(result.begin(), result.end(), image);
}

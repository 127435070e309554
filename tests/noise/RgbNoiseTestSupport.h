/*
 * Builds small RGB images and a configured noise-reduction pass, and computes for single pixels
 * the value such a pass can be compared with. An image from Uniform or Noisy feeds both sides: the
 * pass from MakeRgbPass, and a model that rescans the whole window around one pixel through At.
 * The averaging, rounding, saturating and wrapping helpers carry the integer behaviour of the
 * vector lanes into the models. No bounds are checked, so a caller must keep the window inside the
 * image.
 */
#pragma once
// Fixtures of the RGB noise tests: interleaved 16-bit RGB images, and scalar models of the
// rules of the two vector paths written from their definitions, lane by lane.

#include "processing/noise/RGBNoiseReduction.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace lgtest {

struct sRgbImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;  // samples per row
    std::vector<uint16_t> samples;

    sRgbImage() = default;
    // With w = 10 and 2 extra samples the stride is 32. Samples must stay declared after stride,
    // because its size is computed from it; the padding gets the fill value too.
    sRgbImage(int32_t w, int32_t h, uint16_t fill = 0, int32_t extraSamples = 0)
        : width(w), height(h), stride(3 * w + extraSamples), samples(size_t(stride) * size_t(h), fill)
    {
    }
    // Takes pixel coordinates inside the image: with stride 32, pixel (2, 1) starts at sample 32 +
    // 6 = 38.
    uint16_t* At(int32_t x, int32_t y) { return samples.data() + size_t(y) * size_t(stride) + size_t(x) * 3; }
    const uint16_t* At(int32_t x, int32_t y) const
    {
        return samples.data() + size_t(y) * size_t(stride) + size_t(x) * 3;
    }
    void Set(int32_t x, int32_t y, uint16_t r, uint16_t g, uint16_t b)
    {
        uint16_t* p = At(x, y);
        p[0] = r;
        p[1] = g;
        p[2] = b;
    }
};

inline sRgbImage Uniform(int32_t w, int32_t h, uint16_t r, uint16_t g, uint16_t b)
{
    sRgbImage im(w, h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            im.Set(x, y, r, g, b);
    return im;
}

/// A mid-grey image with independent Gaussian noise per sample.
inline sRgbImage Noisy(int32_t w, int32_t h, double sigma, uint32_t seed, int32_t extraSamples = 0,
                       int32_t base = 20000)
{
    sRgbImage im(w, h, 0, extraSamples);
    // The seed and the y, x, channel order of the draws fix the image, so a failing case can be
    // repeated with the same standard library.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, sigma);
    // The channels centre on base, base + 1000 and base + 2000, so a swap of channels shows.
    // Clamping comes before the cast, which would otherwise wrap a large deviation to the far end
    // of the range.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < 3; ++c)
                im.At(x, y)[c] = uint16_t(std::clamp(std::lround(base + 1000 * c + noise(rng)), 0L, 65535L));
    return im;
}

/// A pass with bias 0 and the given noise level and thresholds set directly.
inline std::unique_ptr<CRGBNoiseReduction> MakeRgbPass(int32_t kernel, int32_t lumaThr, int32_t channelThr,
                                                        bool simd, bool simdLoop = true, bool signShift = true,
                                                        int32_t black = 0, CTaskQueues* progress = nullptr)
{
    auto nr = std::make_unique<CRGBNoiseReduction>(black, 0, signShift, nullptr, progress, 100.0, 10, 1, 1, simd,
                                                   simdLoop);
    nr->SetupParameters(1, 3);
    // Written after SetupParameters so that these values are the ones in force; the margins are
    // calculated last, once the kernel size is final.
    nr->fKernelSizeX = nr->fKernelSizeY = kernel;
    nr->fLumaThr = lumaThr;
    nr->fChannelThr = channelThr;
    nr->CalcMarginX();
    nr->CalcMarginY();
    return nr;
}

// Halves round up: 1 and 2 give 2. The 32-bit arguments keep 65535 + 65535 + 1 from overflowing.
inline uint16_t ModelAvg(uint32_t a, uint32_t b)
{
    return uint16_t((a + b + 1) / 2);
}

// In the default rounding mode ties go to the even number: 5 / 2 gives 2 and 7 / 2 gives 4. Sums
// above 2^24 may already be rounded by the conversion to float. n must not be zero.
inline uint16_t ModelRound(int64_t sum, int32_t n)
{
    return uint16_t(std::nearbyint(float(sum) / float(n)));
}

/// The band rule at (x, y) of a packed image.
inline void ModelBand(const sRgbImage& in, int32_t x, int32_t y, int32_t lt, int32_t ct, uint16_t* out)
{
    const uint16_t* c = in.At(x, y);
    const int32_t s = c[0] + c[1] + c[2];
    int64_t sum[3] = {0, 0, 0};
    int32_t n = 0;
    // The window is 16 x 16 and lopsided: 8 pixels before the centre, 7 after it.
    for (int32_t dy = -8; dy < 8; ++dy)
        for (int32_t dx = -8; dx < 8; ++dx) {
            const uint16_t* p = in.At(x + dx, y + dy);
            if (std::abs(p[0] + p[1] + p[2] - s) < lt && std::abs(p[0] - c[0]) < ct && std::abs(p[1] - c[1]) < ct &&
                std::abs(p[2] - c[2]) < ct) {
                for (int32_t k = 0; k < 3; ++k)
                    sum[k] += p[k];
                ++n;
            }
        }
    // The centre matches itself when both thresholds are positive, so n = 1 means no neighbour
    // did. The test also avoids dividing by zero when a threshold is 0. The division truncates,
    // unlike ModelRound.
    for (int32_t k = 0; k < 3; ++k)
        out[k] = n >= 2 ? uint16_t(sum[k] / n) : c[k];
}

// Halves the threshold when the samples are halved as well. The floor of 2 lets differences of 0
// and 1 pass the strict comparison: 100 becomes 50, but 3 becomes 2.
inline int32_t LaneThreshold(int32_t t, bool signShift)
{
    return std::max(2, signShift ? t / 2 : t);
}

/// The SIMD loop's rule at (x, y): halved channels and L = avg(avg(R, B), G) / 2 tested over
/// rows -K..K-1 and columns -K..K, full values averaged in single precision.
inline void ModelSimd(const sRgbImage& in, int32_t x, int32_t y, int32_t k, int32_t tl, int32_t tc, uint16_t* out)
{
    // For R = 101, G = 50, B = 200: avg(101, 200) = 151, avg(151, 50) = 101, halved to 50.
    const auto l = [](const uint16_t* p) { return ModelAvg(ModelAvg(p[0], p[2]), p[1]) / 2; };
    const uint16_t* c = in.At(x, y);
    int64_t sum[3] = {0, 0, 0};
    int32_t n = 0;
    // For k = 8 this covers 16 rows of 17 pixels. With k and both thresholds at least 1 the centre
    // is counted, which keeps n above zero for ModelRound.
    for (int32_t dy = -k; dy < k; ++dy)
        for (int32_t dx = -k; dx <= k; ++dx) {
            const uint16_t* p = in.At(x + dx, y + dy);
            bool m = std::abs(l(p) - l(c)) < tl;
            for (int32_t i = 0; i < 3; ++i)
                m = m && std::abs(p[i] / 2 - c[i] / 2) < tc;
            if (m) {
                for (int32_t i = 0; i < 3; ++i)
                    sum[i] += p[i];
                ++n;
            }
        }
    for (int32_t i = 0; i < 3; ++i)
        out[i] = ModelRound(sum[i], n);
}

inline int16_t ModelSat(int32_t v)
{
    return int16_t(std::clamp(v, -32768, 32767));
}

// Keeps the low 16 bits: 40000 becomes -25536, where ModelSat would give 32767.
inline int16_t ModelWrap(int32_t v)
{
    return int16_t(uint16_t(uint32_t(v)));
}

/// The conversion of the vector interleaved path: L, C1, C2 of one pixel.
inline void ModelLrb(const uint16_t* p, bool signShift, int32_t* lrb)
{
    const int32_t r = p[0], g = p[1], b = p[2];
    // Halving and quartering keep all three values within 0..32767, so nothing needs saturating
    // here. Without the shift, bright L values turn negative and strong colour differences clip.
    if (signShift) {
        lrb[0] = ModelAvg(ModelAvg(uint32_t(r / 2), uint32_t(b / 2)), uint32_t(g / 2));
        lrb[1] = g / 4 - r / 4 + 16383;
        lrb[2] = g / 4 - b / 4 + 16383;
    } else {
        lrb[0] = ModelWrap(ModelAvg(ModelAvg(uint32_t(r), uint32_t(b)), uint32_t(g)));
        lrb[1] = ModelSat(g - r + 16383);
        lrb[2] = ModelSat(g - b + 16383);
    }
}

/// The vector interleaved path's rule at (x, y): exact signed tests on L, C1, C2, their means
/// in single precision and the 16-bit way back to RGB.
inline void ModelInterleaved(const sRgbImage& in, int32_t x, int32_t y, int32_t k, int32_t tl, int32_t tc,
                             bool signShift, uint16_t* out)
{
    int32_t c[3];
    ModelLrb(in.At(x, y), signShift, c);
    int64_t sum[3] = {0, 0, 0};
    int32_t n = 0;
    for (int32_t dy = -k; dy < k; ++dy)
        for (int32_t dx = -k; dx <= k; ++dx) {
            int32_t v[3];
            ModelLrb(in.At(x + dx, y + dy), signShift, v);
            if (std::abs(v[0] - c[0]) < tl && std::abs(v[1] - c[1]) < tc && std::abs(v[2] - c[2]) < tc) {
                for (int32_t i = 0; i < 3; ++i)
                    sum[i] += v[i];
                ++n;
            }
        }
    int32_t mean[3];
    for (int32_t i = 0; i < 3; ++i)
        mean[i] = ModelSat(int32_t(std::nearbyint(float(sum[i]) / float(n))));
    const int16_t lm = int16_t(mean[0]);
    // Takes off the 16383 offset that ModelLrb added, leaving signed colour differences.
    const int16_t c1 = ModelWrap(mean[1] - 16383);
    const int16_t c2 = ModelWrap(mean[2] - 16383);
    if (signShift) {
        // L is R/8 + G/4 + B/8 and u1, u2 are eighths of G - R and G - B, so L - 3 * u1 + u2
        // leaves R/2. For (8000, 16000, 8000): L = 6000, c1 = c2 = 2000, u1 = u2 = 1000, r = b =
        // 4000, g = 8000, doubled back to the input.
        const int16_t u1 = int16_t(c1 >> 1), u2 = int16_t(c2 >> 1);
        const int16_t r = ModelSat(ModelSat(lm - ModelWrap(3 * u1)) + u2);
        const int16_t b = ModelSat(ModelSat(lm - ModelWrap(3 * u2)) + u1);
        const int16_t g = ModelSat(ModelWrap(2 * c1) + r);
        out[0] = uint16_t(2 * r);
        out[1] = uint16_t(2 * g);
        out[2] = uint16_t(2 * b);
    } else {
        // Here the differences are at full scale, so quarters are enough and no doubling follows.
        // A grey of 40000 travels as L = -25536, and the final unsigned cast restores 40000.
        const int16_t w1 = int16_t(c1 >> 2), w2 = int16_t(c2 >> 2);
        const int16_t r = ModelSat(ModelSat(lm - ModelWrap(3 * w1)) + w2);
        const int16_t b = ModelSat(ModelSat(lm - ModelWrap(3 * w2)) + w1);
        const int16_t g = ModelSat(c1 + r);
        out[0] = uint16_t(r);
        out[1] = uint16_t(g);
        out[2] = uint16_t(b);
    }
}

}  // namespace lgtest

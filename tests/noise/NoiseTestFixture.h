#pragma once
// Fixtures of the noise-layer tests: a capture's values with plain defaults, the decision
// object built from them, fake GPU passes, and a rendered Bayer scene with photon noise.

#include "processing/bayernr/BayerNoiseReductionMetal.h"
#include "processing/hotpixels/HotPixelMetal.h"
#include "processing/noise/NoiseInterface.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace lgtest {

struct sCapture {
    int32_t type = 9;
    int32_t bias = 0;
    int32_t black = 0;
    bool oneDim = false;
    bool nonLinear = false;
    double iso = 1;
    double analog = 1;
    double sensitivity = 1;
    double exposure = 100;
    double integration = 100;
    double temperature = 20;
    double extra = 1;
    double blackSd = 20;
    uint64_t rawBits = 0;
    int32_t back = 10;
    int32_t highlight = 0;
    int32_t mode = CNoiseInterface::kModeBayer;
    bool simd = false;
};

inline std::unique_ptr<CNoiseInterface> MakeNoise(const sCapture& c)
{
    return std::make_unique<CNoiseInterface>(c.type, c.bias, c.black, c.oneDim, c.nonLinear, c.iso, c.analog,
                                             c.sensitivity, c.exposure, c.integration, c.temperature, c.extra,
                                             c.blackSd, c.rawBits, c.back, c.highlight, nullptr, c.mode, 0, nullptr,
                                             c.simd);
}

/// A GPU Bayer pass that answers as told and counts its runs.
class CFakeBnrGpu : public CBnrGpu {
public:
    CFakeBnrGpu(bool available, int32_t result, int32_t* runs)
        : CBnrGpu(0, 0, false, 1, 1, 10), fAvailable(available), fResult(result), fRuns(runs)
    {
    }
    bool IsAvailable() override { return fAvailable; }
    int32_t Run(const uint16_t*, const CXRect&, int32_t, uint16_t*, const CXRect&, int32_t) override
    {
        ++*fRuns;
        return fResult;
    }
    bool fAvailable;
    int32_t fResult;
    int32_t* fRuns;
};

/// A GPU hot-pixel pass that answers as told; a run that succeeds writes nothing.
class CFakeHotPixGpu : public CHotPixGpu {
public:
    CFakeHotPixGpu(bool available, bool result, int32_t* runs)
        : CHotPixGpu(false), fAvailable(available), fResult(result), fRuns(runs)
    {
    }
    bool IsAvailable() override { return fAvailable; }
    bool Run(const uint16_t*, const CXRect&, int32_t, uint16_t*, const CXRect&, int32_t) override
    {
        ++*fRuns;
        return fResult;
    }
    bool fAvailable;
    bool fResult;
    int32_t* fRuns;
};

/// Registers fake GPU makers for the scope, counting the passes made and their runs.
class ScopedFakeGpu {
public:
    ScopedFakeGpu(bool bayer, bool bayerAvailable, int32_t bayerResult, bool hot, bool hotAvailable, bool hotResult)
    {
        sNoiseGpuMakers makers;
        if (bayer)
            makers.bayer = [=, this](double, double, double, int32_t, int32_t, int32_t, bool) {
                auto p = std::make_unique<CFakeBnrGpu>(bayerAvailable, bayerResult, &bayerRuns);
                ++bayerMade;
                return std::unique_ptr<CBnrGpu>(std::move(p));
            };
        if (hot)
            makers.hotPixel = [=, this](double, double, double, int32_t, int32_t, int32_t, bool, int32_t) {
                auto p = std::make_unique<CFakeHotPixGpu>(hotAvailable, hotResult, &hotRuns);
                ++hotMade;
                return std::unique_ptr<CHotPixGpu>(std::move(p));
            };
        SetNoiseGpuMakers(makers);
    }
    ~ScopedFakeGpu() { SetNoiseGpuMakers({}); }
    ScopedFakeGpu(const ScopedFakeGpu&) = delete;
    ScopedFakeGpu& operator=(const ScopedFakeGpu&) = delete;

    int32_t bayerRuns = 0;
    int32_t hotRuns = 0;
    int32_t bayerMade = 0;
    int32_t hotMade = 0;
};

/// A Bayer mosaic of photon-noise samples above a black level: a flat patch (top left), a
/// horizontal gradient (top right), fine vertical lines (bottom left) and a slanted edge
/// (bottom right), each a quarter of the image; hot pixels planted in the flat patch.
struct sBayerScene {
    int32_t width;
    int32_t height;
    std::vector<uint16_t> samples;
    std::vector<std::pair<int32_t, int32_t>> hot;

    uint16_t& At(int32_t x, int32_t y) { return samples[size_t(y) * size_t(width) + size_t(x)]; }

    /// The noise-free level at a pixel, without the black level.
    double Truth(int32_t x, int32_t y) const
    {
        const int32_t hx = width / 2, hy = height / 2;
        const double colour = ((x & 1) + (y & 1)) == 1 ? 1.0 : 0.6;  // greens brighter
        double v;
        if (x < hx && y < hy)
            v = 2000;
        else if (y < hy)
            v = 800 + 3000.0 * (x - hx) / hx;
        else if (x < hx)
            v = (x / 2) % 3 == 0 ? 4000 : 1200;
        else
            v = (x - hx) > (y - hy) / 4 + hx / 2 ? 5000 : 1500;
        return v * colour;
    }

    sBayerScene(int32_t w, int32_t h, int32_t black, uint32_t seed = 7) : width(w), height(h), samples(size_t(w) * h)
    {
        std::mt19937 random(seed);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                // Four electrons a step: an SD of half the square root of the level.
                std::poisson_distribution<int32_t> electrons(Truth(x, y) * 4);
                At(x, y) = uint16_t(std::min(65535, black + int32_t(std::lround(electrons(random) / 4.0))));
            }
        // Isolated hot pixels in the flat patch, away from its borders.
        for (int32_t k = 0; k < 6; ++k) {
            const int32_t x = w / 8 + 8 + 6 * k + (k & 1), y = h / 8 + 16 + 4 * k;
            At(x, y) = 60000;
            hot.emplace_back(x, y);
        }
    }
};

/// Mean and SD of the samples of one Bayer site in a rectangle of a buffer.
inline void SiteStats(const uint16_t* data, int32_t stride, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                      double& mean, double& sd)
{
    double s = 0, q = 0;
    int32_t n = 0;
    for (int32_t y = y0; y < y1; y += 2)
        for (int32_t x = x0; x < x1; x += 2) {
            const double v = data[size_t(y) * stride + x];
            s += v;
            q += v * v;
            ++n;
        }
    mean = s / n;
    sd = std::sqrt(std::max(0.0, q / n - mean * mean));
}

}  // namespace lgtest

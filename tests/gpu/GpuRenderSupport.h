#pragma once
// Helpers of the filter tests: rendering a recipe into float pixels, on the GPU devices or on
// the twins, and float images made from pixels.

#include "processing/gpu/CIContext.h"
#include "processing/gpu/CIImage.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace gputest {

/// The rectangle rendered as float RGBA, first row at the top; whether it ran on a device.
inline std::vector<float> Render(const cimg::Image& image, const cimg::Rect& r, bool gpu, bool* usedGpu = nullptr)
{
    std::vector<float> out(size_t(r.width * r.height * 4), -1.0f);
    cimg::Context context(gpu);
    EXPECT_TRUE(context.render(image, r, out.data(), size_t(r.width) * 16, cimg::ePixelFormat::kRGBAf, nullptr));
    if (usedGpu)
        *usedGpu = context.lastRenderUsedGpu();
    return out;
}

inline cimg::Image FloatImage(const std::vector<float>& rgba, uint32_t w, uint32_t h)
{
    return cimg::Image::FromBitmap(rgba.data(), size_t{w} * 16, w, h, cimg::ePixelFormat::kRGBAf, nullptr);
}

/// Colours uniform in 0 .. 1 with the given alpha.
inline std::vector<float> RandomRgba(uint32_t w, uint32_t h, uint32_t seed, float alpha = 1.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> px(size_t{w} * h * 4);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = i % 4 == 3 ? alpha : unit(rng);
    return px;
}

}  // namespace gputest

/*
 * Builds one-channel images from 16-bit or float values and reads their samples back, so that
 * tests can state inputs and expected results as plain vectors. Values and samples share one
 * row-major order, which lets a generated vector go in through Gray16 and come out of Samples for
 * direct comparison.
 */
#pragma once
// Small helpers of the clarity tests: a debug key set for one scope, and single-channel images
// made from values or a seeded generator.

#include "core/foundation/DebugManager.h"
#include "support/DebugKeys.h"
#include "core/image/GenImage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lgtest {

// Takes either one value, which fills the whole image, or w * h values in row order; no other
// count is valid.
inline std::unique_ptr<CGenImage> Gray16(int32_t w, int32_t h, const std::vector<uint16_t>& values)
{
    auto image = std::make_unique<CGenImage>(w, h, 1, 1, CGenImage::kZeroed, nullptr);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            reinterpret_cast<uint16_t*>(image->GetRow(y))[x] =
                values.size() == 1 ? values[0] : values[size_t(y) * size_t(w) + size_t(x)];
    return image;
}

inline std::unique_ptr<CGenImage> Float1(int32_t w, int32_t h, const std::vector<float>& values)
{
    auto image = std::make_unique<CGenImage>(w, h, 1, 5, CGenImage::kZeroed, nullptr);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            reinterpret_cast<float*>(image->GetRow(y))[x] =
                values.size() == 1 ? values[0] : values[size_t(y) * size_t(w) + size_t(x)];
    return image;
}

/// Samples in lo .. hi from a fixed seed.
inline std::vector<uint16_t> RandomSamples(size_t count, uint32_t seed, uint32_t lo = 0, uint32_t hi = 65535)
{
    std::vector<uint16_t> v(count);
    uint32_t x = seed;
    for (uint16_t& s : v) {
        // The unsigned arithmetic wraps at 32 bits, so a seed yields the same sequence on every
        // platform.
        x = x * 1664525u + 1013904223u;
        // The low eight bits are dropped because they repeat soonest in such a generator. With lo
        // = 20000 and hi = 45000 the remainder is 0 to 25000, so both bounds can occur. Needs lo
        // <= hi <= 65535.
        s = uint16_t(lo + (x >> 8) % (hi - lo + 1));
    }
    return v;
}

inline uint16_t At(const CGenImage& image, int32_t x, int32_t y)
{
    return reinterpret_cast<const uint16_t*>(image.GetRow(y))[x];
}
inline float AtF(const CGenImage& image, int32_t x, int32_t y)
{
    return reinterpret_cast<const float*>(image.GetRow(y))[x];
}

inline std::vector<uint16_t> Samples(const CGenImage& image)
{
    std::vector<uint16_t> v;
    for (int32_t y = 0; y < image.fHeight; ++y)
        for (int32_t x = 0; x < image.fWidth; ++x)
            v.push_back(At(image, x, y));
    return v;
}

}  // namespace lgtest

#pragma once
// Packed 16-bit RGB test images: made from samples, read back, and random samples to fill them.

#include "core/image/BufferedImage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace ColorTest {

/// A width x height RGB image holding the samples (three a pixel, row by row).
inline std::shared_ptr<CBufferedImage> Image(uint32_t width, uint32_t height, const std::vector<uint16_t>& samples)
{
    std::shared_ptr<CBufferedImage> image = CBufferedImage::New(width, height, 3);
    std::copy(samples.begin(), samples.end(), image->fData);
    return image;
}

/// The RGB image's samples, row by row.
inline std::vector<uint16_t> Samples(const CBufferedImage& image)
{
    return {image.fData, image.fData + size_t(image.fWidth) * image.fHeight * 3};
}

/// `count` samples from 0 to `maximum`, the same for the same seed.
inline std::vector<uint16_t> RandomSamples(size_t count, uint32_t seed, int maximum)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> sample(0, maximum);
    std::vector<uint16_t> v(count);
    for (uint16_t& s : v)
        s = uint16_t(sample(rng));
    return v;
}

}  // namespace ColorTest

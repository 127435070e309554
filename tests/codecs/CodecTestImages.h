#pragma once
// Test images for the lossless JPEG codec, and a one-call decode.

#include "core/codecs/LosslessJpegReader.h"

#include <cstdint>
#include <random>
#include <vector>

namespace lgtest {

/// Uniformly random 16-bit samples: every category, including -32768 differences.
inline std::vector<uint16_t> RandomSamples(size_t count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> v(count);
    for (uint16_t& s : v)
        s = static_cast<uint16_t>(rng());
    return v;
}

/// A camera-like image: smooth gradients with a little noise, kept inside 16 bits so
/// that no difference reaches -32768.
inline std::vector<uint16_t> SmoothSamples(size_t width, size_t height, size_t components, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 40.0);
    std::vector<uint16_t> v(width * height * components);
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width; ++x)
            for (size_t c = 0; c < components; ++c) {
                double base = 4000 + 20000.0 * static_cast<double>(x) / static_cast<double>(width) +
                              12000.0 * static_cast<double>(y) / static_cast<double>(height) + 1500.0 * static_cast<double>(c);
                double s = base + noise(rng);
                v[(y * width + x) * components + c] = static_cast<uint16_t>(s < 0 ? 0 : s > 60000 ? 60000 : s);
            }
    return v;
}

/// Decodes a whole stream with Decode; the output is sized from the frame.
inline std::vector<uint16_t> DecodeWhole(const std::vector<uint8_t>& stream, int32_t* result = nullptr,
                                         uint32_t* error = nullptr)
{
    CLosslessJpegReader reader;
    reader.SetInputBuffer(stream.data(), static_cast<uint32_t>(stream.size()));
    int32_t headers = reader.Decode(nullptr, CLosslessJpegReader::kDecodeHeaders, -1);
    std::vector<uint16_t> out;
    if (headers >= 0) {
        out.assign(static_cast<size_t>(reader.GetRowWidth()) * reader.GetFrame()->y, 0);
        reader.SetOutputEnd(out.data() + out.size());
        headers = reader.Decode(out.data(), CLosslessJpegReader::kDecodeContinue, -1);
    }
    if (result != nullptr)
        *result = headers;
    if (error != nullptr)
        *error = reader.GetError();
    return out;
}

}  // namespace lgtest

#pragma once
// Helpers of the image tests: a fresh dump folder and filled sample buffers.

#include "core/image/GenImage.h"

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace lgtest {

/// The dump folder, emptied.
inline std::filesystem::path FreshDumpFolder()
{
    std::filesystem::path folder = CGenImage::GetDumpFolder();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return CGenImage::GetDumpFolder();
}

inline std::vector<uint16_t> RandomSamples(size_t count, uint32_t seed, uint16_t low = 0, uint16_t high = 65535)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> d(low, high);
    std::vector<uint16_t> v(count);
    for (uint16_t& s : v)
        s = uint16_t(d(rng));
    return v;
}

/// Samples numbered 0, 1, 2, ... (mod 65536).
inline std::vector<uint16_t> Ramp(size_t count, uint16_t start = 0)
{
    std::vector<uint16_t> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = uint16_t(start + i);
    return v;
}

}  // namespace lgtest

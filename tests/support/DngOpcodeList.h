#pragma once
// DNG opcode lists as a raw file stores them in tag 51022 (big-endian): a WarpRectilinear
// opcode of the planes given, for the tests and the fuzz seeds of the lens corrections.

#include <bit>
#include <cstdint>
#include <vector>

namespace lgtest {

inline void PutBigEndian32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int32_t shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

inline void PutBigEndianDouble(std::vector<uint8_t>& out, double v)
{
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    for (int32_t shift = 56; shift >= 0; shift -= 8)
        out.push_back(uint8_t(bits >> shift));
}

/// A list of one WarpRectilinear opcode (DNG version 1.3) of the planes (kr0..kr3, kt0, kt1
/// each) about the centre (0.5, 0.5).
inline std::vector<uint8_t> WarpRectilinearList(const std::vector<std::vector<double>>& planes)
{
    std::vector<uint8_t> params;
    PutBigEndian32(params, uint32_t(planes.size()));
    for (const std::vector<double>& p : planes)
        for (double v : p)
            PutBigEndianDouble(params, v);
    PutBigEndianDouble(params, 0.5);
    PutBigEndianDouble(params, 0.5);
    std::vector<uint8_t> list;
    PutBigEndian32(list, 1);
    PutBigEndian32(list, 1);           // WarpRectilinear
    PutBigEndian32(list, 0x01030000);  // DNG version
    PutBigEndian32(list, 0);
    PutBigEndian32(list, uint32_t(params.size()));
    list.insert(list.end(), params.begin(), params.end());
    return list;
}

}  // namespace lgtest

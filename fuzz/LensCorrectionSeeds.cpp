// Writes the seed corpus of the lens correction fuzz target:
//   lg_lens_correction_seeds <corpus folder>  ->  <folder>/LensCorrectionFuzz/<seed>
// Built-in lenses of several strengths and flags, and opcode lists with WarpRectilinear
// entries of one, three and two (damaged) planes, written as DNG stores them (big-endian).
#include "fuzz/LensCorrectionInput.h"

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

void U32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int32_t shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

void F64(std::vector<uint8_t>& out, double v)
{
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    for (int32_t shift = 56; shift >= 0; shift -= 8)
        out.push_back(uint8_t(bits >> shift));
}

std::vector<uint8_t> Warp(const std::vector<std::vector<double>>& planes)
{
    std::vector<uint8_t> params;
    U32(params, uint32_t(planes.size()));
    for (const std::vector<double>& p : planes)
        for (double v : p)
            F64(params, v);
    F64(params, 0.5);
    F64(params, 0.5);
    std::vector<uint8_t> list;
    U32(list, 1);
    U32(list, 1);           // WarpRectilinear
    U32(list, 0x01030000);  // DNG version
    U32(list, 0);
    U32(list, uint32_t(params.size()));
    list.insert(list.end(), params.begin(), params.end());
    return list;
}

std::vector<uint8_t> Input(uint8_t flags, uint8_t shots, uint8_t w, uint8_t h, std::vector<int8_t> coefficients,
                           const std::vector<uint8_t>& opcodes)
{
    std::vector<uint8_t> out = {flags, shots, uint8_t(w - 1), uint8_t(h - 1), 3, 2};
    std::vector<uint8_t> lens(lensfuzz::kLensBytes, 70);
    for (size_t i = 0; i < coefficients.size() && i < 15; ++i)
        lens[i] = uint8_t(coefficients[i]);
    lens[7] = 36;
    out.insert(out.end(), lens.begin(), lens.end());
    out.insert(out.end(), opcodes.begin(), opcodes.end());
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "LensCorrectionFuzz";
    std::filesystem::create_directories(folder);
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds = {
        {"lens-flags7", Input(7, 1, 40, 30, {20, 5, 1, 0, 0, -20, -5, 0, 0, 0, -30, 0, 4, 0, 0}, {})},
        {"lens-strong",
         Input(3, 16, 17, 9, {127, 127, 127, 127, 127, -128, -128, -128, -128, -128, 100, 0, 0, 0, 0}, {})},
        {"warp-3", Input(1, 1, 32, 32, {},
                         Warp({{1.01, 0.1, 0, 0, 0, 0}, {1, 0.2, 0, 0, 0, 0}, {0.99, 0.3, 0, 0, 0, 0}}))},
        {"warp-1", Input(6, 1, 5, 64, {}, Warp({{1.2, -0.5, 0.3, 0.1, 0, 0}}))},
        {"warp-2", Input(3, 1, 8, 8, {}, Warp({{1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}}))},
    };
    for (const auto& [name, bytes] : seeds)
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return 0;
}

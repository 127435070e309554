// Writes the seed corpus of the lens correction fuzz target:
//   lg_lens_correction_seeds <corpus folder>  ->  <folder>/LensCorrectionFuzz/<seed>
// Built-in lenses of several strengths and flags, and opcode lists with WarpRectilinear
// entries of one, three and two (damaged) planes, written as DNG stores them (big-endian).
#include "fuzz/LensCorrectionInput.h"
#include "tests/support/DngOpcodeList.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using lgtest::WarpRectilinearList;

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
                         WarpRectilinearList({{1.01, 0.1, 0, 0, 0, 0}, {1, 0.2, 0, 0, 0, 0}, {0.99, 0.3, 0, 0, 0, 0}}))},
        {"warp-1", Input(6, 1, 5, 64, {}, WarpRectilinearList({{1.2, -0.5, 0.3, 0.1, 0, 0}}))},
        {"warp-2", Input(3, 1, 8, 8, {}, WarpRectilinearList({{1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}}))},
    };
    for (const auto& [name, bytes] : seeds)
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return 0;
}

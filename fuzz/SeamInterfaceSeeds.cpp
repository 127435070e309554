// Writes the seed corpus of the seam interface fuzz target:
//   lg_seam_interface_seeds <corpus folder>  ->  <folder>/SeamInterfaceFuzz/<seed>
// Each seed is a sensor and buffer set-up followed by stored recipes as the recipe records
// hold them.

#include "core/rawfile/StitchRecipe.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Makes the folder first, as an output stream does not create missing directories. A seed of the
// same name is replaced.
void Save(const std::filesystem::path& folder, const std::string& name, const std::vector<uint8_t>& bytes)
{
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Appends the eight bytes in the host's byte order, which is how the target copies them back into
// a double.
void Add(std::vector<uint8_t>& seed, double v)
{
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    seed.insert(seed.end(), b, b + 8);
}

std::vector<uint8_t> Seed(uint8_t type, uint8_t flags, const std::vector<int8_t>& keyValues, const sStitchRecipe& stitch,
                          const sSplitRecipe& split)
{
    // The set-up bytes as the target decodes them: 31 gives a width of 2 * (31 + 1) = 64, 15 a
    // height of 32, then four deviations of 80 / 4 = 20 follow, and 16 sixteenths make a gain of
    // 1.
    std::vector<uint8_t> seed = {type, 31, 15, 4, 80, 80, 80, 80, 16, flags};
    // One value is needed per flag bit set, in rising bit order. The target reads a byte just for
    // set bits, so a wrong count would shift the recipes behind it.
    for (int8_t v : keyValues)
        seed.push_back(uint8_t(v));
    seed.push_back(stitch.stitchStrategy);
    seed.push_back(stitch.polyOrder);
    for (double v : stitch.values)
        Add(seed, v);
    // Both recipes go into each seed, stitch before split, because the target reads both before it
    // picks one.
    for (int s = 0; s < sSplitRecipe::kGroups; ++s) {
        seed.push_back(split.strategy[s]);
        for (const sRecipePoly& poly : split.groups[s]) {
            seed.push_back(poly.order);
            for (double c : poly.coef)
                Add(seed, c);
        }
    }
    return seed;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "SeamInterfaceFuzz";
    sSplitRecipe offsets;
    for (int s = 0; s < sSplitRecipe::kGroups; ++s) {
        offsets.strategy[s] = eChannelOffset;
        for (sRecipePoly& poly : offsets.groups[s])
            poly = sRecipePoly{0, {4, 0, 0}};
    }
    sSplitRecipe polys;
    for (int s = 0; s < sSplitRecipe::kGroups; ++s) {
        // Gives each seam a strategy of its own, counted up from eGlobalNOrder.
        polys.strategy[s] = uint8_t(eGlobalNOrder + s);
        for (sRecipePoly& poly : polys.groups[s])
            poly = sRecipePoly{1, {3, -0.001, 0}};
    }
    Save(folder, "split-offsets", Seed(12, 0, {}, sStitchRecipe(), offsets));
    // 0x0b sets bits 0, 1 and 3, so 10 goes to SplitXofs, -20 to SplitYofs and 40 to ForceSplitX.
    Save(folder, "split-moved-seams", Seed(14, 0x0b, {10, -20, 40}, sStitchRecipe(), polys));
    // Bit 2 of 0x0c makes the target take the split correction whatever the sensor type.
    Save(folder, "forced-split", Seed(7, 0x0c, {2, 30}, sStitchRecipe(), offsets));
    Save(folder, "stitch-offsets", Seed(9, 0x01, {-3}, sStitchRecipe{eChannelOffset, 255, {4, -2, -2, 6}}, sSplitRecipe()));
    Save(folder, "stitch-row-model", Seed(11, 0, {}, sStitchRecipe{eYCorrection, 1, {2, 0.01, 0, 0}}, sSplitRecipe()));
    return 0;
}

// Writes the seed corpus of the seam recipe fuzz target:
//   lg_seam_recipe_seeds <corpus folder>  ->  <folder>/SeamRecipeFuzz/<seed>
// Stream seeds are written by the recipe's own stream writer; array seeds hold the values
// the maker-note tags carry.

#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/StitchRecipe.h"
#include "core/records/StitchRecipeStream.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

void Save(const std::filesystem::path& folder, const std::string& name, const std::vector<uint8_t>& bytes)
{
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The seed starts with mode 0, which sends the target to its stream form, followed by the three
// bytes it takes off first: type, version and the byte-order flag. Bit 0 of that flag must agree
// with the swap used for writing.
std::vector<uint8_t> StreamSeed(int32_t ccdType, uint8_t version, bool swap, sStitchRecipe recipe)
{
    CStreamDirectMemory stream(nullptr, 256);
    stream.SetSwap(swap);
    WriteStitchRecipe(stream, ccdType, recipe);
    std::vector<uint8_t> seed = {0, uint8_t(ccdType), version, uint8_t(swap ? 1 : 0)};
    // Copies up to the write position, not the 256 bytes the stream was made with.
    seed.insert(seed.end(), stream.GetData(), stream.GetData() + stream.GetPosition());
    return seed;
}

// The mode goes through a remainder by three in the target: 1 selects the split array and 2 the
// stitch array. The doubles follow in host byte order.
std::vector<uint8_t> ArraySeed(uint8_t mode, const std::vector<double>& values)
{
    std::vector<uint8_t> seed = {mode};
    for (double v : values) {
        uint8_t b[8];
        std::memcpy(b, &v, 8);
        seed.insert(seed.end(), b, b + 8);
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
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "SeamRecipeFuzz";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Save(folder, "stream-offsets", StreamSeed(9, 16, true, {eChannelOffset, 255, {1.5, -2, 3, -4}}));
    Save(folder, "stream-poly", StreamSeed(13, 15, false, {eGlobalNOrder, 1, {0.5, -0.125, 0, 0}}));
    Save(folder, "stream-redetect", StreamSeed(8, 14, true, sStitchRecipe()));
    Save(folder, "stream-quadrant", StreamSeed(12, 16, true, {eNoCorrection, 0, {0, 0, 0, 0}}));
    std::vector<double> split(51, 0);
    split[0] = eChanPoly;
    for (int p = 0; p < 4; ++p) {
        // A seam takes 17 values: its strategy, then four groups of an order and three
        // coefficients. For p = 1 the order lands at 5 and the first two coefficients at 6 and 7.
        split[size_t(1 + 4 * p)] = 1;
        split[size_t(2 + 4 * p)] = 3;
        split[size_t(3 + 4 * p)] = 0.25;
    }
    // The second seam starts at 17, so its first coefficients sit at 19, 23, 27 and 31 and become
    // 100, 200, 300 and 400.
    split[17] = eChannelOffset;
    for (int p = 0; p < 4; ++p)
        split[size_t(19 + 4 * p)] = 100.0 * (p + 1);
    split[34] = FORCE_RE_DETECTION;
    Save(folder, "split-chanpoly", ArraySeed(1, split));
    // Index 3 is the second coefficient of the first group. Its order is 1, so the value counts
    // and the usability check has to see it.
    split[3] = nan;
    Save(folder, "split-nan", ArraySeed(1, split));
    // 128 and -128 lie exactly on the limit that the target still allows for a channel offset.
    Save(folder, "stitch-offsets", ArraySeed(2, {1, 128, -128, 0, 5}));
    Save(folder, "stitch-poly", ArraySeed(2, {2, 2, 0, 0.1, 0}));
    Save(folder, "stitch-order3", ArraySeed(2, {3, 3, 0, 0, 0, 0}));
    return 0;
}

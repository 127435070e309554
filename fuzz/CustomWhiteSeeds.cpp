// Writes the seed corpus of the custom-white fuzz target with the program's own writer:
//   lg_custom_white_seeds <corpus folder>  ->  <folder>/CustomWhiteFuzz/<seed>
// A measured grid with both grids, the gain-map form with int arrays, and a tile grid.
#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "processing/seams/CustomWhite.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Builds three white grids in memory, archives each through the keyed writer and stores the result
// as one seed file. The grids get synthetic levels, four per grid point, so the point count passed
// along has to equal columns times rows. The writer also runs under a global debug key for one of
// the seeds, which makes the order of the saves matter.
void Save(const std::filesystem::path& folder, const std::string& name, CCustomWhite& white)
{
    CKeyCoderMac coder;
    white.WriteKeys(coder);
    CStreamDirectMemory s(nullptr, 4096);
    coder.WriteToStream(s, false);
    std::filesystem::create_directories(folder);
    // The stream position after writing is the archive's length, so unused buffer space stays out
    // of the seed.
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(s.GetData()), static_cast<std::streamsize>(s.GetPosition()));
}

std::vector<uint16_t> Levels(int32_t points, uint16_t base)
{
    std::vector<uint16_t> grid(size_t(points) * 4);
    // A ramp that wraps below 3000: entry 22 adds 2882, entry 23 adds 13. With a base of 30000 the
    // values still fit 16 bits.
    for (size_t i = 0; i < grid.size(); ++i)
        grid[i] = uint16_t(base + (i * 131) % 3000);
    return grid;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "CustomWhiteFuzz";

    CCustomWhite measured;
    measured.SetGrid(5, 4, Levels(20, 20000));
    measured.fRGGBData2 = Levels(20, 25000);
    measured.fHSize = 0.024, measured.fVSize = 0.018, measured.fCenterX = 4000, measured.fCenterY = 3000;
    measured.fName = "measured";
    Save(folder, "measured.xml", measured);

    // Set before the save and removed after it, so that only this seed is written under the key.
    gDebugManager->SetValue("CreateBlueCornerMap", false, 1);
    CCustomWhite map;
    map.SetGrid(3, 3, Levels(9, 30000));
    map.fHSize = map.fVSize = 0.01;
    Save(folder, "gainmap.xml", map);
    gDebugManager->RemoveKey("CreateBlueCornerMap", false);

    CCustomWhite tiled;
    tiled.fVersion = 200;
    // 12 by 8 gives 96 points, hence 384 levels.
    tiled.SetGrid(12, 8, Levels(96, 10000));
    Save(folder, "tiled.xml", tiled);
    return 0;
}

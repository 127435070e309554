// Writes the seed corpus of the grid file fuzz target with the grid's own writer:
//   lg_bayer_grid_seeds <corpus folder>  ->  <folder>/BayerGridFuzz/<seed>.txt
// A one-channel ratio grid as the green-green balance writes it and a four-channel grid.
#include "processing/demosaic_interp/BayerGridMap.h"

#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "BayerGridFuzz";
    std::filesystem::create_directories(folder);
    CBayerGridMap green;
    const uint8_t green1[4] = {0, 1, 0, 0};
    if (green.Init(1000, 700, 256, 256, 0, 0, green1, 5) != kVarOK)
        return 1;
    for (int32_t r = 0; r < green.fNbOfGridPoints_Y; ++r)
        for (int32_t c = 0; c < green.fNbOfGridPoints_X; ++c)
            green.At(c, r, 0) = 0.95f + 0.01f * float(r + c);
    green.fMinimum[0] = 0.95f;
    green.fMaximum[0] = 1.02f;
    green.fMean[0] = 0.99f;
    green.fStdDev[0] = 0.02f;
    CBayerGridMap four;
    if (four.Init(300, 200, 64, 64, 8, 8, 4, 5) != kVarOK)
        return 1;
    return green.WriteToFile((folder / "green1").string()) == 0 && four.WriteToFile((folder / "four").string()) == 0
               ? 0
               : 1;
}

// Grid files of the green-green balance are outside input: read whatever the bytes are as a
// grid text file and interpolate every point of what was accepted.
#include "processing/demosaic_interp/BayerGridMap.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string name =
        (std::filesystem::temp_directory_path() / ("lg-bayergrid-fuzz-" + std::to_string(getpid()))).string();
    std::FILE* f = std::fopen((name + ".txt").c_str(), "wb");
    if (f == nullptr)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    CBayerGridMap grid;
    if (grid.ReadFromFile(name) != 0)
        return 0;
    // An accepted grid is small and has values for every point it claims.
    if (grid.fElementType != 5 || grid.fChannelCount < 1 || grid.fNbOfGridPoints_X < 1 || grid.fNbOfGridPoints_Y < 1 ||
        int64_t(grid.fNbOfGridPoints_X) * grid.fNbOfGridPoints_Y > CBayerGridMap::kMaxPoints ||
        grid.fData.size() < size_t(grid.fRowValues) * size_t(grid.fNbOfGridPoints_Y))
        std::abort();
    const int64_t height = int64_t(grid.fNbOfGridPoints_Y) * grid.fResY;
    const int64_t width = int64_t(grid.fNbOfGridPoints_X) * grid.fResX;
    for (int64_t y = -grid.fResY; y <= height + grid.fResY && y < 4096; y += std::max(1, grid.fResY / 2)) {
        if (!grid.SelectRow(int32_t(y)))
            continue;
        for (int64_t x = -grid.fResX; x <= width + grid.fResX && x < 4096; x += std::max(1, grid.fResX / 2))
            for (int32_t c = 0; c < grid.fChannelCount; ++c) {
                uint8_t corners[4] = {1, 1, 1, 1};
                int32_t used = 0;
                grid.Interpolate(int32_t(x), c, corners, &used);
            }
    }
    std::remove((name + ".txt").c_str());
    return 0;
}

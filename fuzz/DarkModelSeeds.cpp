// Writes the seed corpus of the dark model fuzz target:
//   lg_dark_model_seeds <corpus folder>  ->  <folder>/DarkModelFuzz/<seed>
// A selector byte, then a CMOS calibration file in profile or map mode, or a four-output CCD
// calibration with defects and hot pixels.
#include "tests/support/DarkCalibrationFiles.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "DarkModelFuzz";
    std::filesystem::create_directories(folder);
    auto write = [&](const char* name, uint8_t selector, const std::vector<uint8_t>& bytes) {
        std::ofstream out(folder / name, std::ios::binary);
        out.put(char(selector));
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    lgtest::sCmosFile profile;
    write("cmos-profile.bin", 0x12, profile.Bytes());
    lgtest::sCmosFile maps;
    maps.layoutCode = 100;
    maps.version = 1;
    write("cmos-maps.bin", 0x35, maps.Bytes());
    lgtest::sCcdCalibration ccd;
    ccd.defects[6] = {{6, 0x400}, {9, 0x1A}};
    ccd.pixels[4] = {6, 5, 9, 3, 1, 2, 3, 4};
    ccd.pixels[10] = {4, 2, 64, 128, 12, 4, 5, 6};
    write("ccd-lists.bin", 0x27, ccd.Bytes());
    return 0;
}

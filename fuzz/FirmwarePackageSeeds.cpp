// Writes the seeds of FirmwarePackageFuzz with the simulator's package writer: a package of
// every version with tests, downloads of each kind and, from version 5 on, a script.
//   lg_firmware_package_seeds <corpus folder>  ->  <folder>/FirmwarePackageFuzz/<seed>
#include "SimPackage.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "FirmwarePackageFuzz";
    std::filesystem::create_directories(folder);
    for (uint16_t version = 0; version <= 7; ++version) {
        backsim::CPackageWriter writer(version);
        writer.AddMessage("Starting");
        std::vector<uint8_t> eeprom(24, 0);
        eeprom[5] = 2;
        eeprom[22] = 1;
        writer.AddTest(5, eeprom);
        writer.AddDownload(0x84, 0, "Flash", {{0x8000, {1, 2, 3, 4, 5}}, {0x9000, std::vector<uint8_t>(20, 0xAB)}});
        writer.AddDownload(0x84, 1, "", {{0x100, {9, 8, 7}}});
        writer.AddDownload(0x84, 2, "Checks", {{60, {1, 2, 3}}});
        writer.SetScript({{0, 0, 1, 0xFFFF}, {1, 2, 0xFF00, 0xFF00}}, 0);
        std::vector<uint8_t> bytes = writer.Build(0x12345678, 48271, 2147483647);
        std::ofstream(folder / ("version" + std::to_string(version)), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return 0;
}

// Writes the seeds of FirmwareScriptFuzz with the simulator's package writer: the mode byte,
// then a script package that tests the body, sets and tests flags, downloads, waits and ends,
// one whose script loops, and an older package run by its lists.
//   lg_firmware_script_seeds <corpus folder>  ->  <folder>/FirmwareScriptFuzz/<seed>
#include "SimPackage.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

void Write(const std::filesystem::path& folder, const std::string& name, uint8_t mode,
           const backsim::CPackageWriter& writer)
{
    std::vector<uint8_t> bytes = writer.Build(0x12345678, 48271, 2147483647);
    bytes.insert(bytes.begin(), mode);
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

backsim::CPackageWriter Package(uint16_t version, std::vector<backsim::CPackageWriter::sStep> steps)
{
    backsim::CPackageWriter writer(version);
    writer.AddMessage("Starting");
    writer.AddDownload(0x84, 2, "Checks", {{60, {1, 2, 3}}});
    writer.AddDownload(0x84, 0, "Flash", {{0x8000, std::vector<uint8_t>(20, 0xAB)}});
    writer.SetScript(std::move(steps), 0);
    return writer;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "FirmwareScriptFuzz";
    std::filesystem::create_directories(folder);
    const std::vector<backsim::CPackageWriter::sStep> full = {
        {5, 0, 1, 0xFF01}, {6, 1, 2, 0xFF02}, {2, 9, 3, 3},    {4, 9, 4, 0xFF04},
        {0, 0, 5, 0xFF05}, {1, 0, 6, 0xFF06}, {8, 5, 7, 7},    {1, 1, 8, 0xFF08},
        {3, 0, 9, 9},      {7, 0, 0xFF00, 0xFF09}};
    Write(folder, "script-normal", 0, Package(6, full));
    Write(folder, "script-service", 1, Package(7, full));
    Write(folder, "script-bulk", 4, Package(5, full));
    Write(folder, "script-loop", 0, Package(6, {{3, 0, 1, 1}, {8, 1, 0, 0}}));
    Write(folder, "lists", 0, Package(3, {}));
    Write(folder, "declined", 0x10, Package(6, {{0, 0, 0xFF00, 0xFF01}}));
    return 0;
}

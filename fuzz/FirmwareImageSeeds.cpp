// Writes the seeds of FirmwareImageFuzz with the image writer: both header forms, with no,
// one and ten components.
//   lg_firmware_seeds <corpus folder>  ->  <folder>/FirmwareImageFuzz/<seed>
#include "camera/control/FirmwareImage.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

void Write(const std::filesystem::path& folder, const std::string& name, const std::vector<uint8_t>& bytes)
{
    std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                         static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "FirmwareImageFuzz";
    std::filesystem::create_directories(folder);
    const std::vector<uint8_t> payload(64, 0xA5);
    Write(folder, "none", BuildFirmwareImage(1, 19, {}, payload));
    Write(folder, "one", BuildFirmwareImage(344, 19, {{19, 344}}, payload));
    Write(folder, "ten", BuildFirmwareImage(500, 34, std::vector<sFirmwareComponent>(10, {34, 12}), payload));
    Write(folder, "older", BuildFirmwareImage(77, 0, {}, payload, true));
    return 0;
}

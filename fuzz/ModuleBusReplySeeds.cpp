// Writes the seeds of ModuleBusReplyFuzz: runs of well-formed replies of the body module
// (test, memory read, module list, wake-up announcement) as the simulated bus sends them.
//   lg_module_bus_seeds <corpus folder>  ->  <folder>/ModuleBusReplyFuzz/<seed>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "ModuleBusReplyFuzz";
    std::filesystem::create_directories(folder);
    const std::vector<std::vector<uint8_t>> replies = {
        {0x50, 0x84, 5, 0xA1, 1, 1, 2, 3},
        {0x50, 0x84, 10, 0xC1, 0x20, 1, 2, 3, 4, 5, 6, 7, 8},
        {0x50, 0x84, 10, 0x81, 0, 1, 2, 3, 4, 5, 6, 7, 8},
        {0x10, 0x84, 1, 0xE5},
    };
    std::vector<uint8_t> all;
    for (size_t i = 0; i < replies.size(); ++i) {
        std::vector<uint8_t> one = {static_cast<uint8_t>(replies[i].size())};
        one.insert(one.end(), replies[i].begin(), replies[i].end());
        all.insert(all.end(), one.begin(), one.end());
        std::ofstream(folder / ("reply" + std::to_string(i)), std::ios::binary)
            .write(reinterpret_cast<const char*>(one.data()), static_cast<std::streamsize>(one.size()));
    }
    std::ofstream(folder / "all", std::ios::binary)
        .write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
    return 0;
}

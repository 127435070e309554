// A firmware package comes from a file the user picks: any bytes may arrive as one. The
// reader must refuse what it cannot check and never read past the bytes, and whatever it
// accepts must be usable as it stands: texts, blocks and bulk images inside the file.
#include "camera/link/FirmwarePackage.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The seeds' generator constants, so that scrambled seeds read back.
    sFirmwareDownloadConstants constants;
    constants.scrambleMultiplier = 48271;
    constants.scrambleModulus = 2147483647;
    CVNFPackage package;
    std::string error;
    if (!package.Load(std::vector<uint8_t>(data, data + size), constants, error))
        return 0;
    size_t sum = std::strlen(package.Text(package.GetFirstInfoText())) +
                 std::strlen(package.Text(package.GetSecondInfoText()));
    for (const auto& test : package.GetTests())
        sum += std::strlen(package.Text(test.text));
    for (const auto& entry : package.GetDownloads()) {
        sum += std::strlen(package.Text(entry.name));
        for (const auto& block : entry.blocks)
            if (block.length > 0)
                sum += package.BlockData(block)[block.length - 1];
        if (entry.totalSize < (1u << 24) && package.BuildBulkImage(entry).size() % 512 != 0)
            __builtin_trap();
    }
    // Walking every text and block end is the check (the sanitizers see an overrun).
    return sum == static_cast<size_t>(-1) ? -1 : 0;
}

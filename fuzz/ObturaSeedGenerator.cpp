// Writes the seed corpus of the shutter reply fuzz target with the kit's own frame writer:
//   lg_obturakit_seeds <corpus folder>  ->  <folder>/ObturaReplyFuzz/<seed>
// Each seed is one byte choosing the command, then a well-formed reply to it.
#include "libs/obturakit/ObturaProtocol.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace ObturaKit;

namespace {

// Length and checksum are set before the selector goes in front, because the fuzz target takes the
// first byte off and checks only what follows. The frame is passed by value, so the caller's copy
// keeps its size and stays without selector, length and checksum.
void Save(const std::filesystem::path& folder, const std::string& name, uint8_t selector, std::vector<uint8_t> frame)
{
    SetPayloadLength(frame);
    SetChecksum(frame);
    frame.insert(frame.begin(), selector);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "ObturaReplyFuzz";

    std::vector<uint8_t> info(kInfoReplyLength, 0);
    info[1] = kCommandReadInfo;
    SetInt(info, 0x0213, 5, 6);
    info[10] = 0x67;
    // The selector is the row of the command in the fuzz target's table, taken modulo its seven
    // rows, so it must match the code in byte 1 or the reply check would be given another
    // command's code and length.
    Save(folder, "info.bin", 0, info);

    std::vector<uint8_t> standard(kStandardReplyLength, 0);
    standard[1] = kCommandStandard;
    standard[5] = kControlShutterClosed | kControlApertureStoppedDown | kStateReleaseActive;
    standard[8] = kBusyBits;
    Save(folder, "standard.bin", 1, standard);

    std::vector<uint8_t> written(kSimpleFrameLength, 0);
    written[1] = kCommandWriteSetup;
    Save(folder, "setup-written.bin", 2, written);

    // Spaces instead of zeros, so that bytes not set below, text included, read as blanks; bytes 0
    // and 2 go back to zero as in the other frames.
    std::vector<uint8_t> setup(kSetupRecordLength, ' ');
    setup[0] = 0;
    setup[1] = kCommandReadSetup;
    setup[2] = 0;
    setup[Setup::kShortestExposure] = 2;
    setup[Setup::kMinApertureIndex] = 26;
    setup[Setup::kMaxApertureIndex] = 66;
    SetInt(setup, 8, Setup::kDefaultShutterSpeed, Setup::kDefaultShutterSpeed + 1);
    Save(folder, "setup.bin", 3, setup);

    std::vector<uint8_t> table(kApertureTableLength, 0);
    table[1] = kCommandReadApertureTable;
    // Each entry takes two bytes after the header: entry 3 holds 1003 at kHeaderLength + 6 and +
    // 7.
    for (size_t i = 0; i < kApertureTableEntries; ++i)
        SetInt(table, static_cast<unsigned>(1000 + i), kHeaderLength + 2 * i, kHeaderLength + 2 * i + 1);
    // Row 4 is the table's write command, so the read reply needs 5.
    Save(folder, "aperture-table.bin", 5, table);

    std::printf("seeds written to %s\n", folder.c_str());
    return 0;
}

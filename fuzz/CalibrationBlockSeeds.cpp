// Writes the seed corpus of the calibration block fuzz target:
//   lg_calibration_block_seeds <corpus folder>  ->  <folder>/CalibrationBlockFuzz/<seed>
// Blocks of the versions the decoders tell apart, each with every section present.
#include "tests/support/CalibrationBlockBuilder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Builds one block in memory: header values go in by byte offset through Set16 and Set32, and
// AddWords attaches each section under its own header offset. The coded and compact flags change
// both the header values and the section lengths, so the two have to be changed together.
std::vector<uint8_t> Block(uint16_t version, bool coded, bool compact)
{
    const uint16_t w = 8, h = 4;
    lgtest::CalibrationBlockBuilder b(version, w, h);
    b.Set16(56, 2).Set16(160, 2).Set32(140, coded ? 0 : 3).Set16(254, 2);
    if (compact)
        b.Set16(162, 32768).Set16(164, 64);
    if (coded) {
        b.Set32(28, 1);
        // With w = 8 and h = 4 this section is 8 + 16 + 64 = 88 words long, against 8 words in the
        // uncoded form.
        b.AddWords(104, std::vector<uint16_t>(w + 2 * w + 2 * w * h, 0x8080));
        b.AddWords(88, {0});
    } else {
        b.AddWords(104, std::vector<uint16_t>(w, 2048));
        b.AddWords(88, std::vector<uint16_t>(2 * w, 100));
        // The compact form holds one word per pixel instead of two, here 32 instead of 64.
        b.AddWords(92, std::vector<uint16_t>(compact ? w * h : 2 * w * h, 0x4000));
    }
    std::vector<uint16_t> diffusion(version == 30 ? 52 : 10 * h, version == 30 ? 0 : 1);
    if (version == 30) {
        diffusion[0] = 1;  // mode
        diffusion[4] = 104;
        diffusion[6] = 10;
        // Version 30 puts 52 words ahead of the rows, which is the 104 bytes stored in word 4.
        // Growing the vector leaves those words alone and fills just the 40 new ones with 3.
        diffusion.resize(52 + 10 * h, 3);
    }
    b.AddWords(96, diffusion);
    b.AddWords(100, {1, 1, 2, 3, 0, 0, 0x8000, 0, 0, 0});
    b.AddWords(108, {2, 3, 4, 0, 0, 5, 9, 3, 0});
    if (coded) {
        std::vector<uint16_t> segments(3 + 512, 7);
        segments[0] = 1;
        b.AddWords(136, segments);
    } else {
        b.AddWords(136, {0, 0, 0, 0, 100, 200, 100, 220, 65535, 65535, 65535, 65535});
    }
    std::vector<uint16_t> grid = {1, 4, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The resize keeps the sixteen words listed above and appends sixteen of value 4096.
    grid.resize(16 + 16, 4096);
    b.AddWords(144, grid);
    return b.Bytes();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "CalibrationBlockFuzz";
    std::filesystem::create_directories(folder);
    struct Seed {
        const char* name;
        uint16_t version;
        bool coded, compact;
    } seeds[] = {{"v8.bin", 8, false, false}, {"v15.bin", 15, false, false}, {"v25-compact.bin", 25, false, true},
                 {"v30.bin", 30, false, false}, {"v30-coded.bin", 30, true, false}};
    for (const Seed& s : seeds) {
        const std::vector<uint8_t> bytes = Block(s.version, s.coded, s.compact);
        std::ofstream(folder / s.name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    return 0;
}

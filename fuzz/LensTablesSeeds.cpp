// Seeds of the lens table target: lens data that finds the lens of a small table file
// (written as the resource file is), with and without tilt/shift values, and the shipped
// table file.
#include "tests/lens/LensTableFixture.h"

#include <filesystem>
#include <fstream>
#include <string>

using namespace lenstest;

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "LensTablesFuzz";
    std::filesystem::create_directories(folder);
    const std::vector<uint8_t> tables = Bytes(SyntheticTables());
    auto write = [&](const std::string& name, const LensBytes& lens) {
        std::ofstream file(folder / name, std::ios::binary);
        file.write(reinterpret_cast<const char*>(lens.state.bytes), 16);
        file.write(reinterpret_cast<const char*>(lens.id.bytes), 16);
        file.write(reinterpret_cast<const char*>(tables.data()), std::streamsize(tables.size()));
    };
    write("prime", Key(kCode80, kCode80, kCode80, 1, 5, 48));
    LensBytes tilt = Key(kCode28, kCode28, kCode28, 80, 2);
    SetTiltShift(tilt.id, 150, 300, 40);
    write("tilt", tilt);
    LensBytes zoom = Key(kCode50, kCode110, kCode80, 2, 0);
    write("zoom", zoom);
    return 0;
}

// Writes the shipped ICC profiles into the folder given as the one argument.
#include "tools/profiles/StandardProfiles.h"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(argv[1], ec);
    if (!standardprofiles::WriteAll(argv[1])) {
        std::fprintf(stderr, "cannot write the profiles into %s\n", argv[1]);
        return 1;
    }
    return 0;
}

// Writes the seed corpus of the profile reader with our own profile writer:
//   lg_profile_seeds <corpus folder>  ->  <folder>/ProfileFuzz/<profile file>
#include "tools/profiles/StandardProfiles.h"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "ProfileFuzz";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return standardprofiles::WriteAll(folder.string()) ? 0 : 1;
}
